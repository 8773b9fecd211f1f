# Writes the desktop entry at install time, its Exec naming the installed program under the
# install's own prefix. Included by the install script with QN_BINDIR, QN_DESKTOP_TEMPLATE and
# QN_DESKTOP_FILE set.
if(IS_ABSOLUTE "${QN_BINDIR}")
  set(program "${QN_BINDIR}/quillnest")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${QN_BINDIR}/quillnest")
endif()
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "^[A-Za-z0-9/._+%-]+$")
  set(QN_DESKTOP_EXEC "${program}")
elseif(NOT program MATCHES "[\"`$\\\\]")
  # Blanks and other reserved characters are allowed inside double quotes.
  set(QN_DESKTOP_EXEC "\"${program}\"")
else()
  message(WARNING "The program's path ${program} cannot be written in a desktop entry; it names quillnest alone, "
                  "found through PATH")
  set(QN_DESKTOP_EXEC "quillnest")
endif()
configure_file("${QN_DESKTOP_TEMPLATE}" "${QN_DESKTOP_FILE}" @ONLY)

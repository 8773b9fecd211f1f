# qn_source_revision(<var>): the first seven hex digits of the checked-out git revision of this
# source tree, read at configure time; "0000000" when the tree is not a git checkout of its own.
function(qn_source_revision out)
  set(revision "0000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE lines RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed)
      string(REPLACE "\n" ";" lines "${lines}")
      list(GET lines 0 top)
      list(GET lines 1 head)
      # A tree unpacked inside some other repository must not take that repository's revision.
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
      if(top STREQUAL source AND head MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
        string(SUBSTRING "${head}" 0 7 revision)
      endif()
    endif()
  endif()
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()

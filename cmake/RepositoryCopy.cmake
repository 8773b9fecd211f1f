# cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P RepositoryCopy.cmake
# Copies a model repository (models.json and the archives it lists) for the program to serve from
# its own folder: the archives as they are, and the list with each archive's address cut to its
# file name, an address relative to the list, so that the copy works wherever it is installed.
cmake_minimum_required(VERSION 3.25)

file(READ "${SOURCE}/models.json" list)
string(JSON count LENGTH "${list}" models)
file(MAKE_DIRECTORY "${DESTINATION}")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON url GET "${list}" models ${i} url)
    string(REGEX REPLACE ".*/" "" name "${url}")
    # A plain file name: nothing a relative address would read as a scheme, a query or a folder.
    if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
      message(FATAL_ERROR "${SOURCE}/models.json: model ${i} has the archive address '${url}', whose file name "
                          "'${name}' cannot be served from the list's folder")
    endif()
    if(NOT EXISTS "${SOURCE}/${name}")
      message(FATAL_ERROR "${SOURCE}/models.json lists ${name}, which is not in ${SOURCE}")
    endif()
    file(COPY_FILE "${SOURCE}/${name}" "${DESTINATION}/${name}")
    string(JSON list SET "${list}" models ${i} url "\"${name}\"")
  endforeach()
endif()
file(WRITE "${DESTINATION}/models.json" "${list}\n")

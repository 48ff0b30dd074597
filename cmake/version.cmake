# MORVANE_VERSION, the distribution's version, whose one source is pyproject.toml: the
# build backend passes it on, and a plain CMake build reads it from the file.
if(DEFINED SKBUILD_PROJECT_VERSION_FULL)
  set(MORVANE_VERSION "${SKBUILD_PROJECT_VERSION_FULL}")
else()
  file(READ "${CMAKE_CURRENT_SOURCE_DIR}/pyproject.toml" _pyproject)
  if(_pyproject MATCHES "\n\\[project\\]\n([^[]*\n)?version = \"([^\"]+)\"")
    set(MORVANE_VERSION "${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "pyproject.toml names no version in its [project] table")
  endif()
endif()
message(STATUS "morvane_native version ${MORVANE_VERSION}")

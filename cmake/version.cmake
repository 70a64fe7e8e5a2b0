# The one software version: `git describe` of release tags v<major>.<revision> (two-digit
# revision, "v1.17"), taken at configure time. The identity record's software part number
# carries the revision ("62840-17"); the package carries the whole text.
#   v1.17 on HEAD, clean     -> 1.17
#   5 commits after v1.17    -> 1.17+5.gabc1234
#   before the first tag     -> 1.17~144.gabc1234 (sorts below the release)
#   uncommitted changes      -> the above plus ".dirty" (1.17+dirty on the tag itself)
# -DZANTH_VERSION=1.17 overrides it (a source tree without git history).
set(ZANTH_VERSION "" CACHE STRING "Software version (empty: from git describe)")
# Before the first release tag: the revision the identity record has always carried.
set(_zanth_base_tag "v1.17")

function(_zanth_git out)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" ${ARGN}
                  OUTPUT_VARIABLE _o ERROR_QUIET RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0)
    set(${out} "${_o}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(_ver "${ZANTH_VERSION}")
if(NOT _ver)
  _zanth_git(_desc describe --tags --long --dirty=.dirty --match "v[0-9]*.[0-9][0-9]")
  if(_desc MATCHES "^v([0-9]+\\.[0-9][0-9])-([0-9]+)-g([0-9a-f]+)(\\.dirty)?$")
    set(_ver "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 EQUAL 0)
      string(APPEND _ver "+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    endif()
    if(CMAKE_MATCH_4 AND CMAKE_MATCH_2 EQUAL 0)
      string(APPEND _ver "+dirty")
    elseif(CMAKE_MATCH_4)
      string(APPEND _ver ".dirty")
    endif()
  else()
    _zanth_git(_count rev-list --count HEAD)
    _zanth_git(_hash describe --always --abbrev=7 --dirty=.dirty)
    string(REGEX REPLACE "^v" "" _ver "${_zanth_base_tag}")
    if(_count AND _hash)
      string(APPEND _ver "~${_count}.g${_hash}")
    endif()
  endif()
endif()
if(NOT _ver MATCHES "^([0-9]+)\\.([0-9][0-9])([~+][0-9A-Za-z.+~]*)?$")
  message(FATAL_ERROR "Software version '${_ver}' is not <major>.<two-digit revision>[~+suffix]")
endif()
set(ZANTH_VERSION_FULL "${_ver}")
set(ZANTH_SW_REVISION "${CMAKE_MATCH_2}")
message(STATUS "ZANTH software version ${ZANTH_VERSION_FULL} (revision ${ZANTH_SW_REVISION})")

configure_file(${CMAKE_CURRENT_LIST_DIR}/zanth_version.h.in ${PROJECT_BINARY_DIR}/generated/zanth_version.h @ONLY)
# For the packaging script: the version of this build tree.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zanth_version.txt CONTENT "${ZANTH_VERSION_FULL}\n")
add_library(zanth_version INTERFACE)
target_include_directories(zanth_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

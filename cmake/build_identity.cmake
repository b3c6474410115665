# The build's identity: the version its programs and its package carry, and the commit it was
# configured from. The top-level CMakeLists.txt calls these; tests/build_identity_test.cmake
# drives them on scratch trees.

# The settings suffix of the version, in OUT: empty when each variable named after OUT holds
# the value of NAME_DEFAULT, else "+settings." and 8 hexadecimal digits of a digest of those
# that differ (names and values). Two builds with different settings never share a version;
# builds with the same settings do, and a setting added later at its default changes no one's.
function(belvane_settings_suffix out)
  set(differ "")
  foreach(name IN LISTS ARGN)
    if(NOT DEFINED ${name}_DEFAULT)
      message(FATAL_ERROR "belvane_settings_suffix: no ${name}_DEFAULT")
    endif()
    if(NOT "${${name}}" STREQUAL "${${name}_DEFAULT}")
      string(APPEND differ "${name}=${${name}}\n")
    endif()
  endforeach()
  if(differ STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  else()
    string(SHA256 digest "${differ}")
    string(SUBSTRING "${digest}" 0 8 digest)
    set(${out} "+settings.${digest}" PARENT_SCOPE)
  endif()
endfunction()

# The commit checked out in DIR, in OUT: 40 hexadecimal digits, or "unknown" when DIR is not
# the top of a git work tree (a source archive, or one unpacked inside another repository) or
# git is missing. WATCH gets the files that move with the checkout (HEAD, the branch's ref, the
# packed refs), for CMAKE_CONFIGURE_DEPENDS: a new commit then configures the tree again and
# the revision never outlives its commit.
function(belvane_revision dir out watch)
  set(${out} unknown PARENT_SCOPE)
  set(${watch} "" PARENT_SCOPE)
  find_program(BELVANE_GIT git)
  if(NOT BELVANE_GIT)
    return()
  endif()
  # safe.directory: a tree owned by another user (a root build of a user's checkout) still
  # names its commit.
  set(git ${BELVANE_GIT} -c safe.directory=* -C ${dir})
  execute_process(COMMAND ${git} rev-parse --path-format=absolute --show-toplevel HEAD
                  OUTPUT_VARIABLE lines RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  list(LENGTH lines n)
  if(NOT n EQUAL 2)
    return()
  endif()
  list(GET lines 0 top)
  list(GET lines 1 head)
  file(REAL_PATH "${dir}" real)
  file(REAL_PATH "${top}" top)
  if(NOT top STREQUAL real OR NOT head MATCHES "^[0-9a-f]+$")
    return()
  endif()
  set(refs HEAD packed-refs)
  execute_process(COMMAND ${git} symbolic-ref -q HEAD OUTPUT_VARIABLE branch
                  RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND NOT branch STREQUAL "")
    list(APPEND refs ${branch})
  endif()
  set(files "")
  foreach(ref IN LISTS refs)
    execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path ${ref}
                    OUTPUT_VARIABLE path RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Only files that exist: CMake would configure again at every build for a missing one.
    if(rc EQUAL 0 AND EXISTS "${path}")
      list(APPEND files "${path}")
    endif()
  endforeach()
  set(${out} ${head} PARENT_SCOPE)
  set(${watch} "${files}" PARENT_SCOPE)
endfunction()

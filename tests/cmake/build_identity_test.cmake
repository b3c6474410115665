# The build's identity (cmake/build_identity.cmake) on scratch trees:
#   cmake -DREPO=SOURCE_DIR -DWORK=SCRATCH_DIR -P build_identity_test.cmake
# The version suffix from a table of settings; the revision of a git work tree, of a tree
# without git and of a directory inside another work tree; the files a new commit touches.
# Policies as in the build (empty list elements kept).
cmake_minimum_required(VERSION 3.25)
include(${REPO}/cmake/build_identity.cmake)

set(failures 0)
macro(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${what}: got \"${got}\", want \"${want}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# --- the suffix --------------------------------------------------------------------------
set(HOST_DEFAULT releases.belvane.invalid)
set(KEY_DEFAULT "")
set(WINDOW_DEFAULT 5)
# Each case: the three settings (host, key, window), then the suffix's group: "" for none,
# else a name; cases sharing a name must share a suffix, different names must not.
set(cases
  "releases.belvane.invalid||5|"
  "releases.example.org||5|a"
  "releases.example.org||5|a"
  "releases.example.net||5|b"
  "releases.belvane.invalid|ssh-ed25519 AAAA one@example.org|5|c"
  "releases.belvane.invalid|ssh-ed25519 AAAA two@example.org|5|d"
  "releases.belvane.invalid||6|e"
  "releases.example.org|ssh-ed25519 AAAA one@example.org|5|f"
  # The same texts under other names: the names count too.
  "releases.belvane.invalid||releases.example.org|g")
set(groups "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  # An empty field is an empty list element: read by position.
  list(GET fields 0 HOST)
  list(GET fields 1 KEY)
  list(GET fields 2 WINDOW)
  list(LENGTH fields n)
  set(group "")
  if(n EQUAL 4)
    list(GET fields 3 group)
  endif()
  belvane_settings_suffix(suffix HOST KEY WINDOW)
  if(group STREQUAL "")
    expect("defaults (${case})" "${suffix}" "")
    continue()
  endif()
  if(NOT suffix MATCHES "^\\+settings\\.[0-9a-f]+$")
    expect("suffix form (${case})" "${suffix}" "+settings. and 8 hex digits")
    continue()
  endif()
  string(LENGTH "${suffix}" len)
  expect("suffix length (${case})" "${len}" 18)
  if(DEFINED seen_${group})
    expect("same settings, same suffix (${case})" "${suffix}" "${seen_${group}}")
  else()
    foreach(other IN LISTS groups)
      if("${seen_${other}}" STREQUAL "${suffix}")
        expect("other settings, other suffix (${case})" "${suffix}" "not that of ${other}")
      endif()
    endforeach()
    set(seen_${group} "${suffix}")
    list(APPEND groups ${group})
  endif()
endforeach()
# A setting added later, at its default, changes no build's version.
set(HOST releases.example.org)
set(KEY "")
set(WINDOW 5)
set(LATER 1)
set(LATER_DEFAULT 1)
belvane_settings_suffix(with_later HOST KEY WINDOW LATER)
expect("a new setting at its default" "${with_later}" "${seen_a}")

# --- the revision ------------------------------------------------------------------------
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree/sub ${WORK}/plain)
set(env ${CMAKE_COMMAND} -E env GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org
    GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org GIT_CONFIG_NOSYSTEM=1
    HOME=${WORK})
function(git)
  execute_process(COMMAND ${env} ${GIT} -C ${WORK}/tree ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()
git(init -q -b main)
file(WRITE ${WORK}/tree/a "1\n")
git(add a)
git(commit -q -m one)
git(rev-parse HEAD)
set(first "${git_out}")

belvane_revision(${WORK}/tree rev watch)
expect("the commit checked out" "${rev}" "${first}")
foreach(f ${WORK}/tree/.git/HEAD ${WORK}/tree/.git/refs/heads/main)
  list(FIND watch "${f}" at)
  if(at EQUAL -1)
    expect("watched: ${f}" "${watch}" "a list holding ${f}")
  endif()
endforeach()
foreach(f IN LISTS watch)
  if(NOT EXISTS "${f}")
    expect("watched files exist" "${f}" "an existing file")
  endif()
endforeach()

file(WRITE ${WORK}/tree/a "2\n")
git(commit -q -am two)
git(rev-parse HEAD)
belvane_revision(${WORK}/tree rev watch)
expect("after a new commit" "${rev}" "${git_out}")
git(checkout -q --detach ${first})
belvane_revision(${WORK}/tree rev watch)
expect("a detached checkout" "${rev}" "${first}")

belvane_revision(${WORK}/plain rev watch)
expect("a tree without git" "${rev}" unknown)
expect("nothing watched without git" "${watch}" "")
belvane_revision(${WORK}/tree/sub rev watch)
expect("a directory inside another work tree" "${rev}" unknown)

file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
message(STATUS "build identity: every case passed")

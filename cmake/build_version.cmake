# Names the build after the commit it was built from. Run as a script at build time:
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DPRINT=ON] -P cmake/build_version.cmake
#
# It asks git for the commit checked out in SOURCE_DIR (short id and committer time, in
# UTC) and whether tracked files differ from it, and writes OUTPUT, a C++ header with the
# version text, only when that text changes, so an unchanged commit rebuilds nothing and a
# new one rebuilds only what includes the header. With PRINT it also prints the version.
#
# The version, also the Debian package version:
#   0.<YYYYMMDD>.<hhmmss>+g<short id>          a clean tree
#   0.<YYYYMMDD>.<hhmmss>+g<short id>+dirty    tracked files changed since that commit
#   0+unknown                                  no git, or not a git tree (a source tarball)
# dpkg compares the numeric date and time first, so every later commit sorts newer. A dirty
# build holds the commit plus more, so "+dirty" sorts just after its commit's clean build
# (dpkg puts the end of a version before any added "+...") and still before the next commit.
# A commit made within the same second as the previous one is the one case ordered by id.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "build_version.cmake needs -DSOURCE_DIR=<tree> and -DOUTPUT=<header>")
endif()

set(version "0+unknown")
set(commit "")
set(heading_time "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  # Only the tree's own history counts: a source tarball unpacked inside some other git
  # checkout must not take that checkout's commit.
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
    RESULT_VARIABLE top_status
    OUTPUT_VARIABLE top
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
endif()
if(GIT_PROGRAM AND top_status EQUAL 0 AND top STREQUAL source_real)
  # TZ=UTC: the same commit gives the same version on every build host.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_PROGRAM} -C ${SOURCE_DIR} --no-optional-locks
            -c log.showSignature=false show -s
            "--format=%H %cd" "--date=format-local:%Y-%m-%d %H:%M:%S" HEAD
    RESULT_VARIABLE show_status
    OUTPUT_VARIABLE show_out
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(show_status EQUAL 0 AND show_out MATCHES "^([0-9a-f]+) (([0-9]+)-([0-9]+)-([0-9]+) ([0-9]+):([0-9]+):([0-9]+))$")
    # Always seven digits (not git's abbreviation, which grows with the repository), so
    # every clone names the same commit alike.
    string(SUBSTRING ${CMAKE_MATCH_1} 0 7 commit)
    set(heading_time "${CMAKE_MATCH_2} +0000")
    set(version "0.${CMAKE_MATCH_3}${CMAKE_MATCH_4}${CMAKE_MATCH_5}.${CMAKE_MATCH_6}${CMAKE_MATCH_7}${CMAKE_MATCH_8}+g${commit}")
    # Changes to tracked files only, like git describe --dirty; --no-optional-locks keeps
    # the build from writing the index while someone works in the tree.
    execute_process(
      COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} --no-optional-locks status --porcelain --untracked-files=no
      RESULT_VARIABLE status_status
      OUTPUT_VARIABLE status_out
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status_status EQUAL 0 OR NOT status_out STREQUAL "")
      string(APPEND version "+dirty")
    endif()
  endif()
endif()

if(commit STREQUAL "")
  # The heading needs some revision id: all zeros says there was none.
  set(commit "0000000")
  set(heading_time "1970-01-01 00:00:00 +0000")
endif()

set(text "// Generated at build time by cmake/build_version.cmake; do not edit.
#pragma once

#include <string_view>

// The version of this build, as the package carries it.
inline constexpr std::string_view kBuildVersion = \"${version}\";
// The release-note entry of this build: heading and summary line, with the leading line
// feed that starts the release notes.
#define SCANBRIDGE_BUILD_NOTE \"\\n## ${commit} ${heading_time}\\nbuild: ${version}\\n\"
")

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
if(PRINT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
endif()

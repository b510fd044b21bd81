# The commit a build is made from, for the exe's version resource and through it
# the packages: QUORVEX_SOURCE_REVISION when set, else the commit checked out in
# the source tree, else "unknown" (a tree outside git, such as an unpacked
# archive, gives it through the cache entry). Uncommitted changes are not marked.
#
# Included by CMakeLists.txt; also runs on its own, printing what a
# configuration of SOURCE_DIR would record:
#   cmake -D SOURCE_DIR=<tree> [-D QUORVEX_SOURCE_REVISION=<text>] -P cmake/source_revision.cmake

function(qv_source_revision source_dir out)
  if(NOT "${QUORVEX_SOURCE_REVISION}" STREQUAL "")
    # It stands in the resource script's quotes and in the MSI's comments.
    if(NOT QUORVEX_SOURCE_REVISION MATCHES "^[A-Za-z0-9._+/-]+$")
      message(FATAL_ERROR "QUORVEX_SOURCE_REVISION may hold letters, digits and ._+/- only, not: "
                          "${QUORVEX_SOURCE_REVISION}")
    endif()
    set(${out} "${QUORVEX_SOURCE_REVISION}" PARENT_SCOPE)
    return()
  endif()
  set(revision unknown)
  find_program(QV_GIT NAMES git)
  if(QV_GIT)
    # --show-toplevel as well, so that a tree without a .git of its own inside
    # some other checkout does not take that checkout's commit.
    execute_process(COMMAND ${QV_GIT} rev-parse --show-toplevel --verify -q HEAD
                    WORKING_DIRECTORY ${source_dir} RESULT_VARIABLE failed
                    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" lines "${lines}")
    list(LENGTH lines count)
    if(NOT failed AND count EQUAL 2)
      list(GET lines 0 top)
      list(GET lines 1 commit)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(here "${source_dir}" REALPATH)
      if(top STREQUAL here AND commit MATCHES "^[0-9a-f]+$")
        set(revision ${commit})
      endif()
    endif()
  endif()
  if(NOT revision STREQUAL "unknown" AND NOT CMAKE_SCRIPT_MODE_FILE)
    # A commit or a checkout moves HEAD or its branch: configure again, so
    # the next build names the new commit.
    execute_process(COMMAND ${QV_GIT} rev-parse --absolute-git-dir --git-common-dir --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE lines
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" lines "${lines}")
    list(GET lines 0 git_dir)
    list(GET lines 1 common_dir)
    if(NOT IS_ABSOLUTE "${common_dir}")
      set(common_dir "${source_dir}/${common_dir}")
    endif()
    set(watched "${git_dir}/HEAD" "${common_dir}/packed-refs")
    list(LENGTH lines count)
    if(count EQUAL 3)
      list(GET lines 2 ref)
      list(APPEND watched "${common_dir}/${ref}")
    endif()
    foreach(file IN LISTS watched)
      if(EXISTS "${file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
      endif()
    endforeach()
  endif()
  set(${out} ${revision} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qv_source_revision("${SOURCE_DIR}" revision)
  message("${revision}")
endif()

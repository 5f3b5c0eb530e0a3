# The source folders and the folders each may include.
#
#   kestov_folder(<folder> [DEPS <folder>...] [SUBDIRS <dir>...])
#
# declares <folder> (and <folder>/<dir> for each SUBDIRS entry, which belong
# to it) and what it may include besides itself: its DEPS and theirs. Adding
# a folder is one line. kestov_layers(<file>) writes the table to <file> and
# adds the build step `kestov_layers`, which fails the build when a source or
# header includes a folder it may not use, or when a folder that holds
# sources has no line (its files would be built with no rule at all).
set_property(GLOBAL PROPERTY KESTOV_FOLDERS "")

function(kestov_folder folder)
  cmake_parse_arguments(KF "" "" "DEPS;SUBDIRS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KESTOV_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY KESTOV_DEPS_${folder} ${KF_DEPS})
  set_property(GLOBAL PROPERTY KESTOV_SUBDIRS_${folder} ${KF_SUBDIRS})
endfunction()

# Writes "<folder>|<subdirs>|<deps>" lines (lists with commas), one per folder.
function(kestov_layers file)
  get_property(folders GLOBAL PROPERTY KESTOV_FOLDERS)
  set(text "")
  foreach(f ${folders})
    get_property(deps GLOBAL PROPERTY KESTOV_DEPS_${f})
    get_property(subs GLOBAL PROPERTY KESTOV_SUBDIRS_${f})
    string(REPLACE ";" "," deps "${deps}")
    string(REPLACE ";" "," subs "${subs}")
    string(APPEND text "${f}|${subs}|${deps}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
  add_custom_target(kestov_layers ALL
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DLAYERS=${file} -DSCAN=core,server
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that every folder includes only what it may use"
    VERBATIM)
endfunction()

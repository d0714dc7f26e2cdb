# Writes the release zips of one build tree (run by the karvo_zip target, cmake -P):
#   <name>.zip      karvo.dll, README.md, LICENSE, docs/reference.md, examples/, the
#                   desired-state runner (karvo/apply.lua, karvo/dkjson.lua and its
#                   LICENSE-dkjson.txt, karvo-apply.lua)
#   <name>-lua.zip  the same with lua.exe, lua51.dll and Lua's licence (when the tree
#                   built them: KARVO_BUNDLE_DIR)
# Every binary is signed with Authenticode before it is packed when the environment names
# a certificate and its key: KARVO_SIGN_CERT and KARVO_SIGN_KEY (PEM files), with
# KARVO_SIGN_PASSFILE for a key that has a password (the file holds it, so that it never
# appears on a command line). The binaries are stripped already (at the link): stripping
# after signing would break the signature.
# KARVO_PACKAGE_OUT in the environment writes the zips there instead of KARVO_OUT.
foreach(v KARVO_SOURCE KARVO_TREE KARVO_OUT KARVO_NAME KARVO_DLL KARVO_EXAMPLES KARVO_APPLY_DIR DKJSON_FILE DKJSON_LICENSE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "package.cmake: ${v} is not set")
  endif()
endforeach()
if(DEFINED ENV{KARVO_PACKAGE_OUT})
  set(KARVO_OUT "$ENV{KARVO_PACKAGE_OUT}")
endif()
set(stage ${KARVO_OUT}/.stage)
# Any failure once the stage exists removes it: no half-made release is left in KARVO_OUT.
function(fail text)
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "${text}")
endfunction()

# Every entry of the zips carries the time of the commit, so that the zips are a function
# of the commit alone: SOURCE_DATE_EPOCH when the environment sets it, else the source
# tree's last commit, else the time of its CMakeLists.txt (which the source archive gives
# every file: the commit's).
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch "")
  execute_process(COMMAND git -C "${KARVO_SOURCE}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE git_top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(source_real "${KARVO_SOURCE}" REALPATH)
  if(status EQUAL 0 AND git_top)
    get_filename_component(git_top "${git_top}" REALPATH)
  endif()
  if(status EQUAL 0 AND git_top STREQUAL source_real)
    execute_process(COMMAND git -C "${KARVO_SOURCE}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${KARVO_SOURCE}/CMakeLists.txt" epoch "%s" UTC)
  endif()
endif()
find_program(KARVO_ZIP zip)
find_program(KARVO_TOUCH touch)

set(sign_cert "$ENV{KARVO_SIGN_CERT}")
set(sign_key "$ENV{KARVO_SIGN_KEY}")
if(sign_cert OR sign_key)
  if(NOT sign_cert OR NOT sign_key OR NOT EXISTS "${sign_cert}" OR NOT EXISTS "${sign_key}")
    message(FATAL_ERROR "package: signing needs both KARVO_SIGN_CERT and KARVO_SIGN_KEY, naming existing files")
  endif()
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "package: signing needs osslsigncode (Debian: apt-get install osslsigncode)")
  endif()
endif()

# sign(<file>): Authenticode signature (SHA-256) in place, when a certificate was given.
function(sign file)
  if(NOT sign_cert)
    return()
  endif()
  set(pass)
  if(DEFINED ENV{KARVO_SIGN_PASSFILE})
    set(pass -readpass "$ENV{KARVO_SIGN_PASSFILE}")
  endif()
  get_filename_component(name "${file}" NAME)
  execute_process(COMMAND ${OSSLSIGNCODE} sign -certs "${sign_cert}" -key "${sign_key}" ${pass} -h sha256
                          -n "karvo" -in "${file}" -out "${file}.signed"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("package: signing ${name} failed:\n${out}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "signed ${name}")
endfunction()

# zip(<directory name>): packs ${stage}/<name> as ${KARVO_OUT}/<name>.zip, its files under
# one top directory of that name. With Info-ZIP's zip the zip is the same bytes for the
# same files: entries in name order, no directory entries, no owner or extra times (-X),
# each file's time the commit's (in UTC) and one mode for all.
function(zip name)
  file(REMOVE "${KARVO_OUT}/${name}.zip")
  if(KARVO_ZIP AND KARVO_TOUCH)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/${name}/*")
    list(SORT files)
    list(TRANSFORM files PREPEND "${stage}/" OUTPUT_VARIABLE paths)
    file(CHMOD ${paths} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND ${KARVO_TOUCH} -d @${epoch} ${paths} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      fail("package: cannot set the times of ${name}'s files")
    endif()
    list(JOIN files "\n" names)
    file(WRITE "${stage}/${name}.list" "${names}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${KARVO_ZIP} -X -D -q "${KARVO_OUT}/${name}.zip" -@
                    INPUT_FILE "${stage}/${name}.list" WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
  else()
    message(WARNING "package: Info-ZIP's zip is not installed: ${name}.zip is made by cmake, its entries in "
                    "the order and with the times the file system gives")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${KARVO_OUT}/${name}.zip" --format=zip "${name}"
                    WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    fail("package: cannot write ${KARVO_OUT}/${name}.zip")
  endif()
  message(STATUS "wrote ${KARVO_OUT}/${name}.zip")
endfunction()

# The documents and examples of both zips, then each zip's own binaries and README.
file(REMOVE_RECURSE "${stage}")
set(common ${stage}/common)
file(MAKE_DIRECTORY ${common}/docs ${common}/examples)
file(COPY ${KARVO_SOURCE}/LICENSE DESTINATION ${common})
file(COPY ${KARVO_SOURCE}/docs/reference.md DESTINATION ${common}/docs)
foreach(example ${KARVO_EXAMPLES})
  get_filename_component(dir "${example}" DIRECTORY)
  file(COPY ${KARVO_SOURCE}/examples/${example} DESTINATION ${common}/examples/${dir})
endforeach()
file(COPY ${KARVO_DLL} DESTINATION ${common})
file(COPY ${KARVO_APPLY_DIR}/karvo-apply.lua ${KARVO_APPLY_DIR}/karvo DESTINATION ${common})
file(COPY_FILE ${DKJSON_FILE} ${common}/karvo/dkjson.lua)
file(COPY_FILE ${DKJSON_LICENSE} ${common}/LICENSE-dkjson.txt)
sign(${common}/karvo.dll)

set(zips module:${KARVO_NAME})
if(KARVO_BUNDLE_DIR)
  list(APPEND zips lua:${KARVO_NAME}-lua)
endif()
foreach(entry ${zips})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 kind)
  list(GET entry 1 name)
  file(COPY ${common}/ DESTINATION ${stage}/${name})
  file(COPY ${KARVO_TREE}/zip/${kind}/README.md DESTINATION ${stage}/${name})
  if(kind STREQUAL "lua")
    foreach(f lua.exe lua51.dll)
      file(COPY ${KARVO_BUNDLE_DIR}/${f} DESTINATION ${stage}/${name})
      sign(${stage}/${name}/${f})
    endforeach()
    file(COPY ${KARVO_BUNDLE_DIR}/LICENSE-Lua.txt DESTINATION ${stage}/${name})
  endif()
  zip(${name})
endforeach()
file(REMOVE_RECURSE "${stage}")

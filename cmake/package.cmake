# Writes the release zips of one build tree (run by the karvo_zip target, cmake -P):
#   <name>.zip      karvo.dll, README.md, LICENSE, docs/reference.md, examples/
#   <name>-lua.zip  the same with lua.exe, lua51.dll and Lua's licence (when the tree
#                   built them: KARVO_BUNDLE_DIR)
# Every binary is signed with Authenticode before it is packed when the environment names
# a certificate and its key: KARVO_SIGN_CERT and KARVO_SIGN_KEY (PEM files), with
# KARVO_SIGN_PASSFILE for a key that has a password (the file holds it, so that it never
# appears on a command line). The binaries are stripped already (at the link): stripping
# after signing would break the signature.
# KARVO_PACKAGE_OUT in the environment writes the zips there instead of KARVO_OUT.
foreach(v KARVO_SOURCE KARVO_TREE KARVO_OUT KARVO_NAME KARVO_DLL KARVO_EXAMPLES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "package.cmake: ${v} is not set")
  endif()
endforeach()
if(DEFINED ENV{KARVO_PACKAGE_OUT})
  set(KARVO_OUT "$ENV{KARVO_PACKAGE_OUT}")
endif()
set(stage ${KARVO_OUT}/.stage)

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
    message(FATAL_ERROR "package: signing ${name} failed:\n${out}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "signed ${name}")
endfunction()

# zip(<directory name>): packs ${stage}/<name> as ${KARVO_OUT}/<name>.zip, its files under
# one top directory of that name.
function(zip name)
  file(REMOVE "${KARVO_OUT}/${name}.zip")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${KARVO_OUT}/${name}.zip" --format=zip "${name}"
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "package: cannot write ${KARVO_OUT}/${name}.zip")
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

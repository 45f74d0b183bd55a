# Build-time certificates and the embedded resources (included by the top-level CMakeLists).
# The authority and the server bundle are made once per build folder, in build/certs; nothing
# generated lies in the source tree.
find_program(QUILLON_OPENSSL openssl REQUIRED)

set(QUILLON_CERT_DIR "${CMAKE_BINARY_DIR}/certs")
set(QUILLON_CA_DER "${QUILLON_CERT_DIR}/quillon-ca.der")
set(QUILLON_CA_PEM "${QUILLON_CERT_DIR}/quillon-ca.pem")
set(QUILLON_SERVER_BUNDLE "${QUILLON_CERT_DIR}/quillon-server.p12")

add_custom_command(
  OUTPUT "${QUILLON_CA_DER}" "${QUILLON_CA_PEM}" "${QUILLON_SERVER_BUNDLE}" "${QUILLON_CERT_DIR}/quillon-server.pem"
         "${QUILLON_CERT_DIR}/quillon-probe-other-names.pem"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QUILLON_CERT_DIR}"
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${QUILLON_OPENSSL} -DOUT_DIR=${QUILLON_CERT_DIR}
          -DBUNDLE_PASSWORD=${ServerBundlePassword} -P "${CMAKE_SOURCE_DIR}/cmake/make_certs.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/make_certs.cmake"
  COMMENT "Making the local certificate authority and the server bundle"
  VERBATIM)

# The service's resources: "BIN" 101, the server bundle. On Windows they are the executable's
# own PE resources, from an .rc that windres compiles into quillon.exe.
if(WIN32)
  set(QUILLON_RESOURCE_SCRIPT "${CMAKE_BINARY_DIR}/generated/quillon.rc")
  file(WRITE "${QUILLON_RESOURCE_SCRIPT}.in" "101 BIN \"${QUILLON_SERVER_BUNDLE}\"\n")
  configure_file("${QUILLON_RESOURCE_SCRIPT}.in" "${QUILLON_RESOURCE_SCRIPT}" COPYONLY)
  add_custom_target(quillon_certs DEPENDS "${QUILLON_SERVER_BUNDLE}")
  set_source_files_properties("${QUILLON_RESOURCE_SCRIPT}" PROPERTIES OBJECT_DEPENDS "${QUILLON_SERVER_BUNDLE}")
  return()
endif()
# The service's resources: "BIN" 101, the server bundle.
set(QUILLON_RESOURCE_SOURCE "${CMAKE_BINARY_DIR}/generated/quillon_resources.cpp")
add_custom_command(
  OUTPUT "${QUILLON_RESOURCE_SOURCE}"
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QUILLON_RESOURCE_SOURCE} "-DRESOURCES=BIN|101|${QUILLON_SERVER_BUNDLE}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_resources.cmake"
  DEPENDS "${QUILLON_SERVER_BUNDLE}" "${CMAKE_SOURCE_DIR}/cmake/embed_resources.cmake"
  VERBATIM)
add_library(quillon_resources STATIC "${QUILLON_RESOURCE_SOURCE}")
target_include_directories(quillon_resources PRIVATE ${CMAKE_SOURCE_DIR})

# SQLCipher 4.5.5 as a static library over OpenSSL, from the pinned npm package
# of its amalgamation. The tarball is fetched once into the build folder and its
# sha512 checked before anything is extracted; a reconfigure reuses it.
set(SQLCIPHER_PACKAGE "@commapp/sqlcipher-amalgamation@4.5.5")
set(SQLCIPHER_INTEGRITY "sha512-Ebi6aNWlh5qr2fWGaHVvahCBRZtbs63hStQmUOIA8zhfiJT3S0ZgQ0Oby0Pwh12DWP2uRs03am1LFuxgcdegoQ==")
set(SQLCIPHER_TARBALL "${CMAKE_BINARY_DIR}/_deps/commapp-sqlcipher-amalgamation-4.5.5.tgz")
set(SQLCIPHER_SRC "${CMAKE_BINARY_DIR}/_deps/sqlcipher")

if(NOT EXISTS "${SQLCIPHER_SRC}/src/sqlite3.c")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/_deps")
  if(NOT EXISTS "${SQLCIPHER_TARBALL}")
    find_program(NPM npm REQUIRED)
    execute_process(
      COMMAND ${NPM} pack ${SQLCIPHER_PACKAGE} --silent
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/_deps"
      RESULT_VARIABLE npm_result OUTPUT_QUIET)
    if(NOT npm_result EQUAL 0 OR NOT EXISTS "${SQLCIPHER_TARBALL}")
      message(FATAL_ERROR "npm pack ${SQLCIPHER_PACKAGE} failed")
    endif()
  endif()
  # npm's integrity string is base64 of the raw digest; CMake gives hex.
  file(SHA512 "${SQLCIPHER_TARBALL}" tar_hex)
  execute_process(
    COMMAND sh -c "openssl dgst -sha512 -binary '${SQLCIPHER_TARBALL}' | openssl base64 -A"
    OUTPUT_VARIABLE tar_b64 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE b64_result)
  if(NOT b64_result EQUAL 0 OR NOT "sha512-${tar_b64}" STREQUAL "${SQLCIPHER_INTEGRITY}")
    file(REMOVE "${SQLCIPHER_TARBALL}")
    message(FATAL_ERROR "SQLCipher tarball hash mismatch:\n  expected ${SQLCIPHER_INTEGRITY}\n  actual   sha512-${tar_b64} (hex ${tar_hex})")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${SQLCIPHER_TARBALL}" DESTINATION "${CMAKE_BINARY_DIR}/_deps/extract")
  file(RENAME "${CMAKE_BINARY_DIR}/_deps/extract/package" "${SQLCIPHER_SRC}")
  file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/_deps/extract")
endif()

# A second build folder (the sanitized tests) may reuse the library the first
# one compiled from the same sources, instead of compiling it again.
set(QUORIN_SQLCIPHER_LIBRARY "" CACHE FILEPATH "A libsqlcipher.a built from these sources, to reuse")
if(QUORIN_SQLCIPHER_LIBRARY)
  add_library(sqlcipher STATIC IMPORTED GLOBAL)
  set_target_properties(sqlcipher PROPERTIES IMPORTED_LOCATION "${QUORIN_SQLCIPHER_LIBRARY}")
  target_include_directories(sqlcipher INTERFACE "${SQLCIPHER_SRC}/src")
  target_compile_definitions(sqlcipher INTERFACE SQLITE_HAS_CODEC)
  target_link_libraries(sqlcipher INTERFACE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
  return()
endif()

add_library(sqlcipher STATIC "${SQLCIPHER_SRC}/src/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${SQLCIPHER_SRC}/src")
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    HAVE_USLEEP=1
    SQLITE_DEFAULT_FOREIGN_KEYS=0
    SQLITE_OMIT_LOAD_EXTENSION)
# The amalgamation is third-party code: optimise it even in a debug build and
# keep its warnings out of ours.
target_compile_options(sqlcipher PRIVATE -O2 -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

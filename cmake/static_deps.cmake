# Libraries the module links statically, so that at run time it loads nothing the
# interpreter does not already load: libcrypto's SHA-256.
find_library(CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
find_path(OPENSSL_INCLUDE_DIR openssl/evp.h REQUIRED)

add_library(morvane_static_deps INTERFACE)
target_include_directories(morvane_static_deps SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(morvane_static_deps INTERFACE ${CRYPTO_STATIC} ${CMAKE_DL_LIBS})

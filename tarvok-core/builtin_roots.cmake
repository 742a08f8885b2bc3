# The TLS roots every outbound client trusts by default: the system's CA bundle (Debian's
# ca-certificates), frozen into the library when it is built. Reading it at run time would let
# SSL_CERT_FILE or a changed /etc decide whom the engine trusts.
set(TARVOK_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle embedded as the built-in TLS roots")
if(NOT EXISTS "${TARVOK_CA_BUNDLE}")
  message(FATAL_ERROR "no CA bundle at ${TARVOK_CA_BUNDLE} (install ca-certificates)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARVOK_CA_BUNDLE}")
file(READ "${TARVOK_CA_BUNDLE}" ca_hex HEX)
string(LENGTH "${ca_hex}" ca_hex_length)
math(EXPR ca_bytes "${ca_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," ca_chars "${ca_hex}")
set(roots_source "${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_roots_data.cpp")
file(CONFIGURE OUTPUT "${roots_source}" CONTENT "// Generated from @TARVOK_CA_BUNDLE@ at configure time; do not edit.
#include \"net/builtin_roots.hpp\"

namespace tarvok {
namespace {
constexpr char kBundle[@ca_bytes@ + 1] = {@ca_chars@ '\\0'};
}  // namespace

std::string_view builtin_root_certificates_pem() {
  return std::string_view(kBundle, @ca_bytes@);
}

}  // namespace tarvok
" @ONLY)
target_sources(tarvok_core PRIVATE "${roots_source}")
# Only bytes: nothing to share with a batch.
set_source_files_properties("${roots_source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

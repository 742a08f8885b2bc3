#pragma once
// The built-in TLS roots: the system's CA bundle as it was when this library was built, in PEM.
// Outbound TLS clients (webhooks, the executor link, sinks) use these unless a configuration names
// a CA file of its own; no environment variable and no file read at run time changes them, so the
// roots a deployment trusts are the ones it shipped with. How many roots that is depends on the
// bundle of the build machine.
#include <string_view>

namespace tarvok {

// The whole bundle, certificates in the bundle's order; valid for the life of the process.
std::string_view builtin_root_certificates_pem();

}  // namespace tarvok

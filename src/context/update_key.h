// The updater's trusted signature public key: standard Base64 of the two-line minisign public
// key text. The one place its value lives; the context's "updater" settings and the updater's
// own trust policy both read it from here.
#pragma once

#include <string_view>

namespace veldro::context {

inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUU3NzI4QTI3NzY0ODZGMApSV1R3aG1SM29p"
    "aDNYdnhXem1qNE45cTlSV1I5L1hoNFNYYlFNZWVIcCt1bWxQK3NGVzZldG5Obgo=";

static_assert(kUpdaterPublicKey.size() == 152);

}  // namespace veldro::context

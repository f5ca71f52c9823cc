#pragma once

#include <string_view>

// The anchor of all trust, fixed when the program is built (-DBETA_TRUST_ROOT_FILE,
// -DBETA_UPDATE_HOST, -DBETA_EXTRA_CA_FILE). Nothing at run time can replace them.
namespace beta::trust {

// The exact bytes of the signed TUF root; empty in an unprovisioned build.
extern const std::string_view ROOT_BYTES;
// "https://<update host>/metadata/".
extern const std::string_view METADATA_URL;
// "https://<update host>/targets/".
extern const std::string_view TARGET_URL;
// PEM certificates trusted in addition to the system store; empty in production.
extern const std::string_view EXTRA_CA_PEM;

}  // namespace beta::trust

#pragma once

namespace kv {

enum class AuthorizationStatus { NotDetermined = 0, Denied = 1, Restricted = 2, Authorized = 3 };

// Speech-recognition authorisation.
class Authorization {
  public:
    virtual ~Authorization() = default;
    // Called once per run from the run sequence's thread, which it may block until the answer
    // (including any prompt to the user). Only Authorized counts as granted.
    virtual AuthorizationStatus requestAuthorization() = 0;
};

}  // namespace kv

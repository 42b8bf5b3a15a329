#pragma once
#include <memory>
#include <string>

#include "northbound/session.h"

namespace velmord::northbound {

// The change journal's durable cursor `name` as a session's source; null when the journal is
// not running.
std::unique_ptr<ChangeSource> journal_source(const std::string& name);

}  // namespace velmord::northbound

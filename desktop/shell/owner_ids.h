#pragma once
// The checked account pair that names a member's folders. One implementation serves both programs
// (base/); the shell offers it under its own names for the desktop program's commands.

#include "base/owner_ids.h"

namespace kivo::shell {

using stories::OwnerIds;
using stories::parse_owner_ids;
using stories::story_seeds_dir;
using stories::work_notes_dir;

}  // namespace kivo::shell

#pragma once
// The checked account pair that names a member's folders. One implementation serves both programs
// (base/); the shell offers it under its own names for the desktop program's commands.

#include "base/owner_ids.h"

namespace kivo::shell {

using base::OwnerIds;
using base::parse_owner_ids;
using base::story_seeds_dir;
using base::work_notes_dir;

}  // namespace kivo::shell

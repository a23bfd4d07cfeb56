#pragma once

#include <cstdint>

namespace skarn::session {

// Resident memory of this process in bytes; 0 when the system does not tell.
std::uint64_t process_resident_memory();

}  // namespace skarn::session

#pragma once

#include <string>

namespace platform {

/// Creates a new file exclusively (read and write for the owner only) in a directory, its name
/// beginning with the prefix, in one attempt. Returns its open descriptor and sets the name, or
/// returns -1. Thread-safe.
int createTemporaryFile(const std::string& directory, const std::string& prefix, std::string& name);

/// Closes a descriptor; false when the system reports an error.
bool closeDescriptor(int descriptor);

/// Removes a file by name; the result is ignored by callers that clean up.
bool removeFile(const std::string& name);

}  // namespace platform

// Root passes every file permission check, so a test of a read-only folder would see it
// writable. This makes the permission bits bind the calling thread (and the threads it starts
// afterwards) by dropping the file-access override from its effective capabilities.
#pragma once

namespace lumo::test {

// True when permission bits now bind the calling thread (always, for a user other than root).
bool BindFilePermissionsOnThisThread();

}  // namespace lumo::test

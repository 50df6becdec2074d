// Who owns the store's files. The store directory's owner is the store's
// owner (the package gives /opt/tolvane/db to the user `tolvane`, which the
// mail proxy runs as); a file that a command run as root creates there would
// otherwise stay root's, and the proxy could no longer write it.
#pragma once

#include <string>

// When the process runs as root and the directory holding `path` belongs to
// another user, hands `path` and its "-wal", "-shm" and "-journal" companions
// that belong to root to the directory's owner and group. Only regular files
// with a single link are handed over, opened without following a symbolic
// link, so no other file of the machine can be given away through the store.
// SQLite itself gives the companions it creates later, as root, the owner of
// the database file. Returns false, with the first failure in *reason, when a
// file that should be handed over could not be; true otherwise (also when
// nothing needed doing).
bool hand_over_to_directory_owner(const std::string &path, std::string *reason);

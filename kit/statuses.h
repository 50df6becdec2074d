// How a run of tolvane ends, and the ids of the operator messages in the
// message file (etc/tolvane.msg), shared by the launcher and the store so no
// file writes a status or an id as a bare number.
#pragma once

// Exit statuses of tolvane.
enum exit_status : int {
    STATUS_DONE = 0,                    // the action ran (or there was none)
    STATUS_USAGE = 1,                   // the command line could not be read
    STATUS_FAILED = 10,                 // the interpreter, a start-up database, a script call, -F
                                        // without -I or unread, or a refused process record
    STATUS_NO_EXIT_CALLBACK = 12,       // the exit callback could not be registered
    STATUS_MEMCHECK = 70,               // TOLVANE_MEMCHECK found tracked blocks left at the end
    STATUS_NO_MESSAGE_FILE = 50,        // the message file is missing or not a regular file
    STATUS_NO_DATABASE_DIRECTORY = 52,  // the database directory does not exist
    STATUS_CONFIG_UNREADABLE = 100,     // -f: the configuration file cannot be read
    STATUS_CONFIG_UNPARSABLE = 101,     // -f: it does not parse, or holds a NUL byte
    STATUS_CONFIG_NOT_STORED = 102,     // -f: a database file could not be written
};

// Ids of the messages in the message file; each takes the arguments named.
enum message_id : int {
    MSG_NO_DATABASE_DIRECTORY = 10,  // directory
    MSG_CANT_OPEN_DATABASE = 11,     // path of the database file
    MSG_CANT_REGISTER_EXIT = 17,     // name of the exit function
    MSG_CANT_IMPORT_MODULE = 19,     // module
    MSG_NO_NAMESPACE = 20,           // module
    MSG_NO_FUNCTION = 21,            // function, module
    MSG_BAD_ARGUMENTS = 22,          // function, module
    MSG_FUNCTION_FAILED = 23,        // function, module
};

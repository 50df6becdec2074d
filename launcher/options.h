// The launcher's command line: the options record and its parser.
#pragma once

struct launcher_options {
    char *database_arg;  // owned; "/opt/tolvane/db" unless -d
    char *file_arg;      // owned or null; -f
    char *ip_arg;        // owned or null; -I
    int help_given;      // stays 0: -h ends the run inside the parser
    int version_given;   // stays 0: -V ends the run inside the parser
    int database_given;
    int init_given;
    int file_given;
    int start_given;
    int stop_given;
    int restart_given;
    int status_given;
    int verify_given;
    int investigate_given;  // recorded only
    int spam_given;         // recorded only
    int ip_given;
    int conf_given;
    int blacklist_given;
    int whitelist_given;
};

// Fills `options` from the command line and returns 0. Help and version print
// and exit with status 0; a repeated option, an unknown option or a missing
// argument exits with status 1. Nothing is opened or created.
int parse_command_line(int argc, char **argv, launcher_options *options);

// Frees the strings the parser copied; the record may be parsed into again.
void free_command_line(launcher_options *options);

void print_version();
void print_help();

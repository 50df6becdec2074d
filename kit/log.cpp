// System-log lines. The text is formatted here, so syslog() only ever sees the
// fixed format "%s" and outside text can never act as a format.
#include "kit/kit.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>

system_log_fn system_log_hook = nullptr;

void system_log(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int need = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (need > 0) {
        text.resize(static_cast<size_t>(need) + 1);
        vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(need));
    }
    va_end(args);
    if (system_log_hook)
        system_log_hook(priority, text.c_str());
    else
        syslog(priority, "%s", text.c_str());
}

// The process's TZ while a TimeZone lives; the old value (or its absence) afterwards. Tests of local
// dates use it so that their texts are known.
#pragma once

#include "platform/process/testfolder.h"

#include <ctime>

class TimeZone {
public:
    explicit TimeZone(const char* zone) : zone_("TZ", zone) { tzset(); }

private:
    // Members go last to first: TZ is put back before the C library reads it again.
    struct ReadAgainAtTheEnd {
        ~ReadAgainAtTheEnd() { tzset(); }
    } readAgain_;
    ScopedEnv zone_;
};

// MTRand, the MT19937 Mersenne Twister (624 words, offset 397, the published
// twist and tempering) with this system's own seeding. It needs nothing but
// the C and C++ run-time, so its tests and benchmark link it without the
// interpreter; the _Dravik module wraps it (Modules/Dravik.h). Nothing here
// locks: a generator belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>

class MTRand {
public:
    static constexpr int N = 624;  // words of state
    static constexpr int M = 397;  // recurrence offset

    MTRand();                       // seeded by seed()
    explicit MTRand(uint32_t s);    // seeded by seed(s)

    uint32_t randInt();             // one tempered word
    uint32_t randInt(uint32_t n);   // uniform in 0..n; every word the mask rejects is consumed
    double rand();                  // randInt() * (1.0 / 4294967295.0): 0.0 to 1.0, both included
    double rand(double x);          // rand() * x
    void seed(uint32_t s);          // the 69069 rule, then a reload
    // 624 words read from the random device, or, when it cannot be opened or
    // delivers fewer, seed(hash(time(), clock())).
    void seed();

    // Mixes a calendar time and a processor-time count, each taken as 32 bits,
    // with the process-wide counter `differ`, which it then advances, so two
    // generators seeded within one second and clock tick still differ.
    static uint32_t hash(time_t t, clock_t c);

private:
    void reload();

    uint32_t state[N];
    uint32_t *pNext;                // next word to temper and return
    int left;                       // words left before the next reload
};

// Added to every time/clock hash and advanced by it; shared by all generators.
extern uint32_t differ;

// The random device read by MTRand::seed(): "/dev/urandom". A seam: tests
// point it at a path that is missing, unreadable or short.
extern const char *mtrand_random_device;

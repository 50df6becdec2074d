// The _Dravik module's native side: Dravik, the generator object handed to
// scripts, which owns one MTRand (Modules/mtrand.h). Declared here so tests can
// use it directly; the module's code lives in Dravik_wrap.cpp. Nothing here
// locks: the module runs only under the interpreter lock.
#pragma once

#include "Modules/mtrand.h"

#include <cstdint>
#include <memory>

// The object a script holds through a "_p_Dravik" pointer text; it owns its
// generator. Each operation forwards to the generator.
struct Dravik {
    Dravik() : rnd(std::make_unique<MTRand>()) {}  // throws std::bad_alloc

    uint32_t randInt(uint32_t n) { return rnd->randInt(n); }
    uint32_t Integer() { return rnd->randInt(); }
    double randFloat(double lim) { return rnd->rand(lim); }
    double Float() { return rnd->rand(); }
    void seed(uint32_t s) { rnd->seed(s); }
    void reseed() { rnd->seed(); }

    std::unique_ptr<MTRand> rnd;
};

// The Mersenne Twister behind _Dravik, apart from the module so that it builds
// and links without the interpreter. Tested by tests/modules_test.cpp against
// std::mt19937; timed by bench/modules_mtrand.cpp.
#include "Modules/mtrand.h"

#include <cstdio>
#include <memory>

// Holds a generator's state as a block of N words: seeding fills the block, reload() twists it in
// place, and randInt() tempers and hands out one word at a time, reloading when none are left.
// Both seed() forms end in reload(), which sets pNext and left; a constructor relies on this, as
// nothing else initialises them.
uint32_t differ = 0;
const char *mtrand_random_device = "/dev/urandom";

namespace {

inline uint32_t hi_bit(uint32_t u) { return u & 0x80000000U; }
inline uint32_t lo_bit(uint32_t u) { return u & 0x00000001U; }
inline uint32_t lo_bits(uint32_t u) { return u & 0x7fffffffU; }
inline uint32_t mix_bits(uint32_t u, uint32_t v) { return hi_bit(u) | lo_bits(v); }
inline uint32_t twist(uint32_t m, uint32_t s0, uint32_t s1)
{
    // The low bit of s1 is also that of the mixed word, the bit the shift drops.
    return m ^ (mix_bits(s0, s1) >> 1) ^ (lo_bit(s1) ? 0x9908b0dfU : 0U);
}

// unique_ptr skips its deleter when null, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

MTRand::MTRand() { seed(); }

MTRand::MTRand(uint32_t s) { seed(s); }

void MTRand::reload()
{
    uint32_t *p = state;
    for (int i = N - M; i--; ++p)
        *p = twist(p[M], p[0], p[1]);
    // From here p[M - N] reads words already renewed by this pass, so the order matters; the last
    // word wraps round to the new state[0].
    for (int i = M; --i; ++p)
        *p = twist(p[M - N], p[0], p[1]);
    *p = twist(p[M - N], p[0], state[0]);
    left = N;
    pNext = state;
}

uint32_t MTRand::randInt()
{
    if (left == 0)
        reload();
    --left;
    uint32_t s1 = *pNext++;
    s1 ^= s1 >> 11;
    s1 ^= (s1 << 7) & 0x9d2c5680U;
    s1 ^= (s1 << 15) & 0xefc60000U;
    return s1 ^ (s1 >> 18);
}

uint32_t MTRand::randInt(uint32_t n)
{
    // The mask covers the bits of n: 5 takes three shifts, giving 7, so 6 and 7 are redrawn. Zero
    // gives mask 0 but still consumes a word.
    uint32_t mask = ~0U;
    for (uint32_t bits = n; bits; bits >>= 1)
        mask <<= 1;
    mask = ~mask;
    uint32_t drawn;
    do
        drawn = randInt() & mask;
    while (drawn > n);
    return drawn;
}

double MTRand::rand() { return double(randInt()) * (1.0 / 4294967295.0); }

double MTRand::rand(double x) { return rand() * x; }

void MTRand::seed(uint32_t s)
{
    for (int i = 0; i < N; ++i) {
        uint32_t t = 69069U * s;
        state[i] = (s & 0xffff0000U) | (t >> 16);
        s = 69069U * (t + 1U) + 1U;
    }
    reload();
}

void MTRand::seed()
{
    std::unique_ptr<FILE, file_closer> device(std::fopen(mtrand_random_device, "rb"));
    if (device) {
        int words = 0;
        while (words < N && std::fread(&state[words], 4, 1, device.get()) == 1)
            ++words;
        if (words == N) {
            reload();
            return;
        }
    }
    // Overwrites all N words, including any a short read left.
    seed(hash(std::time(nullptr), std::clock()));
}

uint32_t MTRand::hash(time_t t, clock_t c)
{
    auto bytes_hash = [](uint32_t v) {
        uint32_t h = 0;
        // Lowest byte first: v = 1 gives 257 cubed, 16974593.
        for (int i = 0; i < 4; ++i, v >>= 8)
            h = h * 257U + (v & 0xffU);
        return h;
    };
    uint32_t h1 = bytes_hash(static_cast<uint32_t>(t));
    uint32_t h2 = bytes_hash(static_cast<uint32_t>(c));
    return (h1 + differ++) ^ h2;
}

// The raw generator against the standard library's Mersenne Twister: one
// 32-bit draw per iteration, and bounded draws of a die's size. Both sides
// start from the same seeded state.
#include "Modules/mtrand.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

void BM_MTRand_randInt(benchmark::State &state)
{
    MTRand r(5489);
    for (auto _ : state)
        benchmark::DoNotOptimize(r.randInt());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MTRand_randInt);

void BM_std_mt19937(benchmark::State &state)
{
    std::mt19937 r(5489);
    for (auto _ : state)
        benchmark::DoNotOptimize(r());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_std_mt19937);

void BM_MTRand_randInt_bounded(benchmark::State &state)
{
    MTRand r(5489);
    for (auto _ : state)
        benchmark::DoNotOptimize(r.randInt(5));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MTRand_randInt_bounded);

void BM_std_uniform_int(benchmark::State &state)
{
    std::mt19937 r(5489);
    std::uniform_int_distribution<uint32_t> die(0, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(die(r));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_std_uniform_int);

} // namespace

BENCHMARK_MAIN();

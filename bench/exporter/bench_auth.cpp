// The time to the verdict of one check of credentials through the exporter's checking threads,
// by who asks: an unknown user, a wrong password of the cost-10 user and of the cost-6 user,
// and the right password of the cost-6 user. The failures should take the same time (that of
// the dearest hash), whoever the user; a success takes its own hash's time.
#include <crypt.h>
#include <poll.h>

#include <benchmark/benchmark.h>

#include <string>

#include "auth.h"
#include "exporter_bench.h"
#include "listen.h"

namespace {

using exporter_bench::bcrypt;

enum Who { unknown_user, wrong_dear, wrong_cheap, right_cheap };

void BM_Check(benchmark::State& state) {
    static const auto users =
        make_auth_users({{"dear", bcrypt("pd", 10)}, {"cheap", bcrypt("pc", 6)}});
    const char* user[] = {"intruder", "dear", "cheap", "cheap"};
    const char* password[] = {"pc", "wrong", "wrong", "pc"};
    const auto who = static_cast<std::size_t>(state.range(0));
    if (!auth_start()) {
        state.SkipWithError("the checking threads do not start");
        return;
    }
    AuthVerdict last = AuthVerdict::busy;
    for (auto _ : state) {
        static AuthVerdict* got;
        got = &last;
        bool collected = false;
        static bool* done;
        done = &collected;
        if (!auth_submit(users, ClientKey{}, user[who], password[who], nullptr)) {
            state.SkipWithError("no place in the queue");
            break;
        }
        while (!collected) {
            pollfd p{auth_ready_fd(), POLLIN, 0};
            poll(&p, 1, 1000);
            auth_collect([](void*, AuthVerdict v) {
                *got = v;
                *done = true;
            });
        }
    }
    auth_stop();
    if ((last == AuthVerdict::accepted) != (who == right_cheap))
        state.SkipWithError("an unexpected verdict");
}

}  // namespace

BENCHMARK(BM_Check)
    ->ArgName("unknown_user.wrong_dear.wrong_cheap.right_cheap")
    ->DenseRange(unknown_user, right_cheap)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK_MAIN();

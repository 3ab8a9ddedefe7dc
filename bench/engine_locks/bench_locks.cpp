// Cost of taking and giving back an attribute lock when nobody else wants it: lock_excl + unlock
// of a simple group, and of a compound group over 64 attributes (the size of the console's
// channel groups), measured against the floor of the same work, a std::mutex lock + unlock.
// What the difference pays for: the transaction lookup, the lock-manager mutex (a plain
// mutex), the grant test, the holder list, and the wake-up scan on release.
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "bench/support/timing.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/txn.h"

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr int kWarmup = 1000;
constexpr int kMembers = 64;

class compound64 : public c_attrb_lock_grp {
public:
    explicit compound64(std::array<c_attrb_lock, kMembers>& locks) : m_locks(locks) {
        attach(nullptr, nullptr);
    }

protected:
    bool build_members() override {
        for (int i = 0; i < kMembers; ++i) {
            m_members[i].attach(&m_locks[i], this);
            m_ptrs[i] = &m_members[i];
        }
        set_members(m_ptrs);
        return true;
    }

private:
    std::array<c_attrb_lock, kMembers>& m_locks;
    std::array<c_attrb_lock_grp*, kMembers> m_ptrs{};  // outlives the members
    std::array<c_attrb_lock_grp, kMembers> m_members;
};

}  // namespace

int main() {
    c_txn_dscr txn;
    txn_set_current(&txn);

    std::mutex plain;
    const double floor = Bench_NsPerCall(
        [&] {
            plain.lock();
            plain.unlock();
            return true;
        },
        kRunTime, kWarmup, 1000);

    c_attrb_lock one;
    c_attrb_lock_grp single(&one);
    const double simple = Bench_NsPerCall(
        [&] {
            if (!single.lock_excl()) return false;
            single.unlock(false);
            return true;
        },
        kRunTime, kWarmup, 1000);

    std::array<c_attrb_lock, kMembers> locks;
    compound64 group(locks);
    const double compound = Bench_NsPerCall(
        [&] {
            if (!group.lock_excl()) return false;
            group.unlock(false);
            return true;
        },
        kRunTime, kWarmup, 1000);

    txn_set_current(nullptr);
    if (floor <= 0 || simple <= 0 || compound <= 0) {
        std::fprintf(stderr, "bench_engine_locks: a lock request failed\n");
        return 1;
    }
    std::printf("std_mutex_lock_unlock: %.1f ns\n", floor);
    std::printf("lock_excl_unlock: %.1f ns\n", simple);
    std::printf("ratio: %.1f\n", simple / floor);
    std::printf("lock_excl_unlock_compound64: %.1f ns\n", compound);
    std::printf("ratio: %.1f\n", compound / floor);
    return 0;
}

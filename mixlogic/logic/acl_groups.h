// Compound lock groups of the console logic.
//
// An operation that touches a channel together with the monitors must see all 64 channels and
// the monitors it may write as one stable set, so it takes one compound group that holds every
// channel (shared, its own channel exclusive) and the monitors (exclusive) at once: the lock
// manager grants it whole or not at all, and detects wait-for cycles between such groups.
//
// `c_acl_compound_grp<N>` owns the N member groups and the member list the lock manager walks.
// A derived group lists its targets and their modes in `targets`; the group attaches itself when
// it is constructed (the member list is built then), so a group is usable from its first line.
// Before locking, an operation may raise single members to exclusive with `raise`. Groups are
// locals of the operation that takes them: their destructor releases whatever the calling
// transaction still holds of them, on every exit path.
//
// The member list is declared before the members, so it outlives them: destroying a member
// while the group is held releases the group, which walks the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mixlogic/runtime/attrb_lock.h"

template <size_t N>
class c_acl_compound_grp : public c_attrb_lock_grp {
public:
    static constexpr size_t kMembers = N;

    c_acl_compound_grp(const c_acl_compound_grp&) = delete;
    c_acl_compound_grp& operator=(const c_acl_compound_grp&) = delete;

    // Member i asks for its lock exclusively from now on. Only while the group is not requested.
    void raise(size_t i) {
        if (i < N) m_members[i].set_own_mode(kLockExcl);
    }
    // The usual start of an operation on one member (its own channel): the group was built,
    // member i is raised to exclusive, and the whole group is granted. False when any step fails.
    bool lock_raised(size_t i) {
        if (!m_built) return false;
        raise(i);
        return lock();
    }
    c_attrb_lock_grp& member(size_t i) { return m_members[i]; }
    // The group was built (its constructor's attach succeeded).
    bool built() const { return m_built; }

protected:
    c_acl_compound_grp() = default;
    ~c_acl_compound_grp() override = default;

    // Fills the target lock and the mode (kLockExcl or kLockSharedKeep) of every member; false
    // when the group cannot be built now.
    virtual bool targets(std::array<c_attrb_lock*, N>& locks, std::array<uint8_t, N>& modes) = 0;

    // Called by the most derived constructor, once its own members exist.
    void build() { m_built = attach(nullptr, nullptr); }

    bool build_members() override {
        std::array<c_attrb_lock*, N> locks{};
        std::array<uint8_t, N> modes{};
        modes.fill(kLockSharedKeep);
        if (!targets(locks, modes)) return false;
        for (size_t i = 0; i < N; ++i) {
            if (!locks[i] || !m_members[i].attach(locks[i], this)) return false;
            if (modes[i] == kLockExcl) m_members[i].set_own_mode(kLockExcl);
            m_list[i] = &m_members[i];
        }
        set_members({m_list.data(), N});
        return true;
    }

private:
    std::array<c_attrb_lock_grp*, N> m_list{};
    std::array<c_attrb_lock_grp, N> m_members;
    bool m_built = false;
};

// The monitor steps of opening and closing a microphone path (see mon_step.h): which monitors are
// re-evaluated in which state, and in what order the lights, the mutes and the host report go.
#include "mixlogic/logic/mon_step.h"

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/logic_ports.h"

bool c_acl::refresh_mon_displays() {
    const bool cr = update_mon_displays();
    const bool studio = update_studio_display();
    return cr && studio;
}

namespace acl {

c_mon_step::c_mon_step(c_acl& console, bool with_studio)
    : m_console(console),
      m_with_studio(with_studio),
      m_pause{{kMonPauseMs / 1000, (kMonPauseMs % 1000) * 1000}, {0, 0}},
      m_cr(4),
      m_pv(4),
      m_st(4) {
    m_cr.SetTag(kTagIndi);
    m_pv.SetTag(kTagIndi);
    m_st.SetTag(kTagIndi);
}

bool c_mon_step::mute_before_open() {
    c_cr_mon& cr = m_console.m_cr_mon;
    c_preview& pv = m_console.m_preview;
    c_studio& st = m_console.m_studio;
    // Only an audible monitor (MUTE 1) can be silenced by an opening.
    if (cr.mute == 1 && !cr.set_mute(cr.calc_mute(), &m_pause, &m_cr)) return false;
    if (pv.mute == 1 && !pv.set_mute(pv.calc_mute(), &m_pause, &m_pv)) return false;
    if (m_with_studio && st.mute == 1 && !st.set_mute(st.calc_mute(), &m_pause, &m_st))
        return false;
    // After an opening only a light that is off can change (on).
    if (!cr.wlgt) cr.update_warn_light(+1, &m_cr);
    if (m_with_studio && !st.wlgt) st.update_warn_light(+1, &m_st);
    m_console.send_mon_indis(&m_cr, &m_pv, m_with_studio ? &m_st : nullptr);
    return true;
}

bool c_mon_step::wait_after_mute() {
    return txn_sleep(&m_pause);
}

bool c_mon_step::pause_from_now() {
    set_deadline(&m_pause);
    return txn_sleep(&m_pause);
}

void c_mon_step::arm_after_close() {
    set_deadline(&m_pause);
}

bool c_mon_step::unmute_after_close() {
    c_cr_mon& cr = m_console.m_cr_mon;
    c_preview& pv = m_console.m_preview;
    c_studio& st = m_console.m_studio;
    // After a closing only a light that is on can change (off).
    if (cr.wlgt) cr.update_warn_light(-1, &m_cr);
    if (m_with_studio && st.wlgt) st.update_warn_light(-1, &m_st);
    // Only a muted monitor (MUTE 0) can be given back by a closing.
    if (cr.mute == 0 && !cr.set_mute(cr.calc_mute(), &m_pause, &m_cr)) return false;
    if (pv.mute == 0 && !pv.set_mute(pv.calc_mute(), &m_pause, &m_pv)) return false;
    if (m_with_studio && st.mute == 0 && !st.set_mute(st.calc_mute(), &m_pause, &m_st))
        return false;
    m_console.send_mon_indis(&m_cr, &m_pv, m_with_studio ? &m_st : nullptr);
    return true;
}

}  // namespace acl

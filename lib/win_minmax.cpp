// Windowed running extremes.  Times wrap, so every age is an unsigned
// difference.
#include <karvo/win_minmax.h>

// Ages the samples: a best sample older than the window gives way to the
// second (and the second to the third); fresh sub-windows refill the
// second and third samples so a successor is always at hand.
static u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
{
    u32 dt = val->t - m->s[0].t;

    if (dt > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // A quarter window has passed with no distinct second sample.
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

extern "C" u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas)
{
    struct minmax_sample val = { t, meas };

    if (val.v >= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v >= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v >= m->s[2].v)
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}

extern "C" u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas)
{
    struct minmax_sample val = { t, meas };

    if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v <= m->s[2].v)
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}

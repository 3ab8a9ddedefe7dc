// monitor.js: the monitor section (control-room and headphone gains, the monitor source
// displays, the clock, the engine's state) and the status line along the bottom of the screen.
//
// The gains shown are the engine's: a press on the left or right arrow key asks for the gain in force
// minus or plus one step, and the label changes only when the engine echoes or indicates it.
// Off sits one step below the lowest level, as on a console's monitor pot: up from off asks for
// the lowest level, down from the lowest level asks for off. Before the engine has reported a
// gain, the keys do nothing (there is nothing to step from).
//
// A key pressed while the engine is not answering sends nothing; the status line says so, and
// where the engine's address is set, until the engine's state changes.
// Monitor.show and Status.show are the one show step of each; both draw from Console alone.

var Monitor = (function () {
    var w = null;  // widgets, once built

    function gainText(tenths) {
        if (tenths === null || tenths === undefined) return "--";
        if (tenths == Config.gain.off) return Config.offLevelText;
        return (tenths > 0 ? "+" : "") + (tenths / 10).toFixed(1) + " dB";
    }

    function label(parent, x, y, width, height, font, color) {
        return gui.newLabel(parent, x, y, width, height, "",
                            { font: font, color: color, align: gui.CENTER, valign: gui.MIDDLE });
    }

    // The gain one step up (delta > 0) or down from current, or current where there is no step.
    function steppedGain(current, delta) {
        var G = Config.gain;
        if (current == G.off) return delta > 0 ? G.min : G.off;
        if (delta < 0 && current <= G.min) return G.off;
        return Math.max(G.min, Math.min(G.max, current + delta));
    }

    function stepGain(tag, current, delta) {
        if (current === null || current === undefined) return;
        if (!Status.engineTakesKeys()) return;
        var next = steppedGain(current, delta);
        if (next != current) Engine.setMonitorGain(tag, next);
    }

    // One gain row: its name, and the value in force between a step-down and a step-up key.
    function gainRow(parent, y, title, tag, get) {
        var C = Config.color, F = Config.font, I = Config.image;
        label(parent, 10, y, 300, 20, F.normal, C.dimText).setText(title);
        var row = gui.newFrame(parent, 10, y + 24, 300, 28, "");
        gui.newKey(row, 0, 0, 36, 28, I.keyLeft, 1);
        gui.newKey(row, 264, 0, 36, 28, I.keyRight, 2);
        row.onCNotify = function (number, kind, v) {
            if (kind == 1 && v == 1)
                stepGain(tag, get(), number == 1 ? -Config.gain.step : Config.gain.step);
        };
        return label(row, 40, 0, 220, 28, F.huge, C.panelText);
    }

    return {
        build: function () {
            var M = Config.monitor, C = Config.color, F = Config.font;
            var panel = gui.newFrame(null, M.x, M.y, M.w, M.h, Config.image.panel);
            label(panel, 4, 4, 312, 24, F.big, C.panelText).setText("MONITOR");
            w = {};
            w.source = label(panel, 10, 36, 300, 24, F.big, C.panelText);
            w.pfl = label(panel, 10, 62, 300, 20, F.normal, C.pflLit);
            w.crmg = gainRow(panel, 96, "Control room", "CRMG",
                             function () { return Console.monitor.crmg; });
            w.crhg = gainRow(panel, 160, "Headphones", "CRHG",
                             function () { return Console.monitor.crhg; });
            w.clock = gui.newClock(panel, 90, 240, 140, 140, Config.image.clockFace);
            w.time = label(panel, 10, 390, 300, 32, F.huge, C.panelText);
            label(panel, 10, 440, 300, 20, F.normal, C.dimText).setText("Engine");
            w.engine = label(panel, 10, 462, 300, 26, F.big, C.panelText);
            label(panel, 10, 690, 300, 20, F.normal, C.dimText).setText("Channels");
            Strips.buildPager(panel, 10, 714, 300);
            Monitor.show();
            Monitor.tick();
        },

        show: function () {
            if (!w) return;
            var m = Console.monitor;
            w.source.setText(m.display || "-");
            w.pfl.setText(m.pflDisplay ? "PFL " + m.pflDisplay : "");
            w.crmg.setText(gainText(m.crmg));
            w.crhg.setText(gainText(m.crhg));
            var s = Console.status;
            w.engine.setText(Status.engineText(s));
            w.engine.setProps({ color: s.link && s.engine == 9 ? Config.color.good
                                                               : Config.color.warning });
        },

        tick: function () {
            if (!w) return;
            var now = new Date();
            if (w.clock) w.clock.setTime(now.getHours(), now.getMinutes(), now.getSeconds());
            w.time.setText(host.sprintf("%02d:%02d:%02d", now.getHours(), now.getMinutes(),
                                        now.getSeconds()));
        }
    };
})();

var Status = (function () {
    var line = null;
    var ignoredAt = null;  // the engine text when a key was last ignored, shown until it changes

    function answering(s) { return s.link && s.engine != 0; }

    return {
        engineText: function (s) {
            if (!s.link) return "no link to the engine";
            switch (s.engine) {
            case -1: return "waiting for the engine";
            case 0: return "engine not answering";
            case 6: return "engine starting";
            case 9: return "engine ready";
            }
            return "engine state " + s.engine;
        },

        // Whether a key's request can reach the engine now; when not, the status line says that
        // the key went nowhere and where the engine's address is set.
        engineTakesKeys: function () {
            var s = Console.status;
            if (answering(s)) return true;
            ignoredAt = Status.engineText(s);
            log.info("console: key ignored: " + ignoredAt);
            Status.show();
            return false;
        },

        build: function () {
            var S = Config.status;
            line = gui.newLabel(null, S.x, S.y, S.w, S.h, Config.image.status,
                                { font: Config.font.normal, color: Config.color.panelText,
                                  align: gui.LEFT, valign: gui.MIDDLE });
            Status.show();
        },

        show: function () {
            Monitor.show();
            if (!line) return;
            var s = Console.status;
            var engine = Status.engineText(s);
            if (ignoredAt !== engine || answering(s)) ignoredAt = null;
            var parts = [ignoredAt === null ? engine
                                            : engine + ": key ignored (engine address: " +
                                                  Config.engineAddrSetting + ")"];
            if (Console.configured().length == 0)
                parts.push("no channels configured on the modules");
            parts.push(s.show ? "show: " + s.show : "no show loaded");
            if (s.loading >= 0) parts.push("loading show (" + s.loading + ")");
            else if (s.changed == 1) parts.push("show changed");
            line.setText("  " + parts.join("   |   "));
        }
    };
})();

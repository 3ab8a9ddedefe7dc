// strips.js: the channel strips, on the fader modules and on screen, and the one show step that
// draws a channel on both from the state in force (Console).
//
// A fader module strip shows its channel with three key lamps (ON lit while the engine has the
// channel on, OFF lit while it is off, PFL lit while preview is on) and its name on the display.
// On screen, a page of strip slots shows the configured channels in order; the page keys (in the
// monitor section) move through them when there are more than fit. A slot is a frame holding the
// channel number, the source name and state displays, the PFL, ON and OFF keys, and a fader with
// its meter on the fader track. A key's LED follows the channel's state in force (its caption is
// part of its picture, lit with the LED); the key widgets report presses to the slot frame's
// onCNotify by their numbers.
//
// Keys here never change a lamp: they send the request (Engine) and wait for the engine's answer,
// which comes back through onRecvMsg -> Console.apply -> Strips.show. The slots exist only once
// the screen was built (Strips.build); until then, and if it could not be built, the show step
// draws the modules alone.
//
// Faders: an on-screen fader sends its level as a module fader does (host.sendFaderLevel) and
// moves the module's motor fader; the on-screen fader follows a module fader that was moved by
// hand (Strips.tick). Both use the modules' fader law, so a position means the same level on both.

var Strips = (function () {
    var slots = [];      // on-screen strip slots, each {frame, parts..., ch}
    var page = 0;
    var pager = null;    // {label}
    var moduleSeen = {};  // channel -> the module fader level last seen (and mirrored on screen)

    // Meter wiring goes through meterCall: a deckhost without meter support reports that once
    // and the strips work on without meters.
    var metersWork = true;
    function meterCall(fn) {
        if (!metersWork) return;
        try {
            fn();
        } catch (e) {
            metersWork = false;
            log.warning("console: meters not available: " + e);
        }
    }

    var SDSP_TEXT = { 4: "TALK", 5: "MUTED", 6: "TALKBACK", 129: "OFFLINE" };

    function lamp(on) { return on ? Config.lamp.lit : Config.lamp.dark; }

    function channelName(ch) {
        var c = Console.channel(ch);
        return c.name ? c.name : "CH " + ch;
    }

    // The fader law of the modules, so an on-screen fader and a module fader agree on a level.
    var LAW_A = 29.7629127, LAW_B = 322.0586453, OFF_DB = -1000000;
    function positionToDb(pos) { return pos < 1024 ? OFF_DB : LAW_A * Math.log(pos) - LAW_B; }
    function dbToPosition(db) {
        if (db <= -1000) return 0;
        var p = Math.floor(Math.exp((db + LAW_B) / LAW_A));
        return p < 0 ? 0 : (p > 65535 ? 65535 : p);
    }
    function levelText(db) {
        return db <= -1000 ? Config.offLevelText : (db >= 0 ? "+" : "") + db.toFixed(1) + " dB";
    }

    function slotOf(ch) {
        for (var i = 0; i < slots.length; ++i)
            if (slots[i].ch == ch) return slots[i];
        return null;
    }

    // Keys of a strip, by the number its key widget reports to the strip's onCNotify.
    var KEY_PFL = 1, KEY_ON = 2, KEY_OFF = 3;

    // A key widget. Its caption is printed in its picture: a label window over the key would be
    // wiped whenever the key redraws its own cell (pointer over, pressed, released).
    function newKey(parent, r, image, number) {
        return gui.newKey(parent, r.x, r.y, r.w, r.h, image, number);
    }

    function newLabel(parent, r, font, color, align) {
        return gui.newLabel(parent, r.x, r.y, r.w, r.h, "",
                            { font: font, color: color,
                              align: align === undefined ? gui.CENTER : align,
                              valign: gui.MIDDLE });
    }

    function buildSlot(index) {
        var S = Config.strip, P = Config.stripParts, C = Config.color, F = Config.font;
        var I = Config.image;
        var slot = { ch: 0, index: index };
        var frame = gui.newFrame(null, S.x + index * S.w, S.y, S.w, S.h, I.strip);
        slot.frame = frame;
        slot.name = newLabel(frame, P.name, F.big, C.panelText);
        slot.source = newLabel(frame, P.source, F.normal, C.dimText);
        slot.state = newLabel(frame, P.state, F.small, C.warning);
        slot.pfl = newKey(frame, P.pfl, I.keyPfl, KEY_PFL);
        slot.on = newKey(frame, P.on, I.keyOn, KEY_ON);
        slot.off = newKey(frame, P.off, I.keyOff, KEY_OFF);
        frame.onCNotify = function (number, kind, value) {
            if (kind != 1 || value != 1 || !slot.ch || !Status.engineTakesKeys()) return;
            if (number == KEY_PFL) Strips.pressPfl(slot.ch);
            else if (number == KEY_ON) Engine.switchChannel(slot.ch, true);
            else if (number == KEY_OFF) Engine.switchChannel(slot.ch, false);
        };
        var track = gui.newFrame(frame, P.track.x, P.track.y, P.track.w, P.track.h, I.faderTrack);
        slot.fader = gui.newFader(track, P.fader.x, P.fader.y, P.fader.w, P.fader.h, I.faderKnob,
                                  0);
        slot.meter = gui.newMeter(track, P.meter.x, P.meter.y, P.meter.w, P.meter.h, I.meter);
        if (slot.meter) meterCall(function () { gui.createMeter(index + 1, 1, null, [slot.meter]); });
        track.onCNotify = function (number, kind, value) {
            if (kind != 2 || !slot.ch) return;
            var db = positionToDb(value);
            slot.level.setText(levelText(db));
            Engine.sendFaderLevel(slot.ch, db);
            mod.setChnFader(slot.ch, db);
        };
        slot.level = newLabel(frame, P.level, F.small, C.panelText);
        frame.hide();
        return slot;
    }

    function pageCount() {
        var n = Console.configured().length;
        return Math.max(1, Math.ceil(n / Config.strip.perPage));
    }

    function showPager() {
        if (!pager) return;
        pager.label.setText("Page " + (page + 1) + " of " + pageCount());
    }

    // Puts the channels of the current page into the slots.
    function fillPage() {
        var list = Console.configured();
        if (page >= pageCount()) page = pageCount() - 1;
        slots.forEach(function (slot, i) {
            var ch = list[page * Config.strip.perPage + i] || 0;
            var old = slot.ch;
            if (old && old != ch && slot.meter)
                meterCall(function () { host.requestMeter(Config.meterBase + old - 1, false); });
            var was = slot.ch;
            slot.ch = ch;
            if (!ch) { slot.frame.hide(); return; }
            if (was != ch) {
                if (slot.meter) meterCall(function () {
                    gui.linkMeter(i + 1, Config.meterBase + ch - 1);
                    host.requestMeter(Config.meterBase + ch - 1, true);
                });
                delete moduleSeen[ch];
            }
            slot.frame.show();
            Strips.show(ch);
        });
        showPager();
    }

    function showScreen(slot, ch) {
        var c = Console.channel(ch);
        slot.name.setText("" + ch);
        slot.source.setText(c.name ? c.name : "-");
        slot.state.setText(SDSP_TEXT[c.sdsp] || "");
        slot.on.setLed(c.on);
        slot.off.setLed(!c.on);
        slot.pfl.setLed(c.pfl);
    }

    return {
        // Builds the on-screen slots and the page keys; called once the screen exists.
        build: function () {
            for (var i = 0; i < Config.strip.perPage; ++i) slots.push(buildSlot(i));
            fillPage();
        },

        // The page keys and the page display, in the monitor section.
        buildPager: function (parent, x, y, w) {
            var I = Config.image;
            var keys = gui.newFrame(parent, x, y, w, 28, "");
            newKey(keys, { x: 0, y: 0, w: 36, h: 28 }, I.keyLeft, 1);
            newKey(keys, { x: w - 36, y: 0, w: 36, h: 28 }, I.keyRight, 2);
            keys.onCNotify = function (number, kind, value) {
                if (kind == 1 && value == 1) Strips.turnPage(number == 1 ? -1 : 1);
            };
            pager = { label: newLabel(keys, { x: 40, y: 0, w: w - 80, h: 28 }, Config.font.normal,
                                      Config.color.panelText) };
            showPager();
        },

        // The configured channels changed (or were first learned).
        layout: function () {
            if (slots.length) fillPage();
            Console.configured().forEach(function (ch) { Strips.show(ch); });
        },

        turnPage: function (delta) {
            var n = pageCount();
            page = (page + delta + n) % n;
            fillPage();
        },

        // PFL toggles what the engine has in force.
        pressPfl: function (ch) {
            Engine.previewChannel(ch, !Console.channel(ch).pfl);
        },

        // The one show step of a channel: module lamps and display, and its slot if on screen.
        show: function (ch) {
            var c = Console.channel(ch);
            var K = Config.moduleKey;
            mod.setChnKeyLed(ch, K.on, lamp(c.on));
            mod.setChnKeyLed(ch, K.off, lamp(!c.on));
            mod.setChnKeyLed(ch, K.pfl, lamp(c.pfl));
            mod.setChnText(ch, channelName(ch), mod.CENTER);
            var slot = slotOf(ch);
            if (slot) showScreen(slot, ch);
        },

        // Mirrors module fader moves on the on-screen faders of the page. Only a change of the
        // module fader's level counts, never a difference from the on-screen fader: after an
        // on-screen move the module's level can stay behind (a motor fader's report does not
        // change the stored position) or round to another number, and mirroring it would throw
        // the on-screen fader back from where the operator left it.
        tick: function () {
            slots.forEach(function (slot) {
                if (!slot.ch || !slot.fader) return;
                var db = mod.getChnFader(slot.ch);
                if (moduleSeen[slot.ch] === db) return;
                moduleSeen[slot.ch] = db;
                slot.fader.setPosition(dbToPosition(db));
                slot.level.setText(levelText(db));
            });
        }
    };
})();

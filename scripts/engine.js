// engine.js: the link to the console engine and every message that crosses it, built and read
// here and nowhere else.
//
// Outgoing, the rest of the surface asks for an operation (switch channel 3 on, set the control-
// room gain) and this file turns it into the tagged message the engine takes. Incoming, Engine.decode
// turns one engine message into a list of plain records ({kind: "channel", ch: 3, attrs: {ONSW: 1}},
// ...), which console.js applies to the state in force. Nothing here touches a lamp or a widget:
// what the surface shows follows only the records, that is only what the engine says is in force,
// never what was asked.
//
// Message objects follow the host's convention: "id" is the message tag and every other property
// is a type prefix followed by a four-character item tag (b byte, w 16-bit, d 32-bit, s text,
// bv byte array, m nested message).

var Engine = (function () {
    var TYPE_PREFIXES = ["bv", "wv", "dv", "b", "w", "d", "s", "m"];

    function pad2(n) { return (n < 10 ? "0" : "") + n; }
    function channelTag(ch) { return "CH" + pad2(ch); }

    // Item tag -> value of a received message, whatever its item types.
    function fields(msg) {
        var out = {};
        for (var name in msg) {
            if (name == "id" || name.length < 5) continue;
            var prefix = name.substring(0, name.length - 4);
            if (TYPE_PREFIXES.indexOf(prefix) < 0) continue;
            out[name.substring(name.length - 4)] = msg[name];
        }
        return out;
    }

    // A 10-byte name field: the bytes up to the first NUL, trailing blanks dropped.
    function nameText(value) {
        if (typeof value == "string") return value.replace(/\s+$/, "");
        if (!Array.isArray(value)) return "";
        var text = "";
        for (var i = 0; i < value.length && value[i] != 0; ++i)
            text += String.fromCharCode(value[i]);
        return text.replace(/\s+$/, "");
    }

    // A channel (CH01..CH64) from an object tag, or 0.
    function channelOf(tag) {
        if (tag.length != 4 || tag.substring(0, 2) != "CH") return 0;
        var n = parseInt(tag.substring(2), 10);
        return n >= 1 && n <= 64 ? n : 0;
    }

    // CONF for the engine: the configured channels as the characters "1" and "0" (the modules'
    // configuration gives character codes 1 and 0), and each phone unit that has a module.
    function confMessage(chnConfig, phoneConfig) {
        var cmsk = "";
        for (var i = 0; i < 64; ++i)
            cmsk += i < chnConfig.length && chnConfig.charCodeAt(i) == 1 ? "1" : "0";
        var phon = { id: "PHON" };
        for (var u = 0; u < phoneConfig.length && u < 16; ++u)
            if (typeof phoneConfig[u] == "string") phon["s" + channelTag(u + 1)] = phoneConfig[u];
        return { id: "NEST", mCONF: { id: "WRIN", sCMSK: cmsk, mPHON: phon } };
    }

    function nest(objectTag, inner) {
        var msg = { id: "NEST" };
        msg["m" + objectTag] = inner;
        return msg;
    }

    function send(msg) {
        if (!host.sendCmsg(msg)) log.error("engine: message could not be sent");
    }

    // One record per object of a NEST, or per top-level item group of an INDI.
    function decodeNest(msg, out) {
        for (var name in msg) {
            if (name.length != 5 || name.charAt(0) != "m") continue;
            var tag = name.substring(1);
            var inner = msg[name];
            if (!inner || inner.id != "INDI") continue;
            var attrs = fields(inner);
            var ch = channelOf(tag);
            if (ch) {
                if ("SRCN" in attrs) attrs.SRCN = nameText(attrs.SRCN);
                out.push({ kind: "channel", ch: ch, attrs: attrs });
            } else if (tag == "CRMO" || tag == "CRHP" || tag == "PREV" || tag == "STMO") {
                if ("DISP" in attrs) attrs.DISP = nameText(attrs.DISP);
                out.push({ kind: "monitor", object: tag, attrs: attrs });
            } else if (tag == "SUPV") {
                if ("STAT" in attrs) {
                    var stat = Array.isArray(attrs.STAT) ? attrs.STAT[0] : attrs.STAT;
                    out.push({ kind: "engine", state: stat });
                }
            } else if (tag == "SHOW") {
                if ("SHWI" in attrs)
                    out.push({ kind: "show", id: attrs.SHWI,
                               name: nameText(attrs.SHWN !== undefined ? attrs.SHWN : attrs.NXTN) });
            } else if (tag == "CONF") {
                if ("CMSK" in attrs) out.push({ kind: "configured" });
            }
        }
    }

    function decodeIndi(msg, out) {
        var attrs = fields(msg);
        if ("SCHG" in attrs) out.push({ kind: "showChange", value: attrs.SCHG });
        if ("SHOW" in attrs) out.push({ kind: "showProgress", value: attrs.SHOW });
        var gains = {};
        var any = false;
        ["CRMG", "CRHG"].forEach(function (tag) {
            if (tag in attrs) { gains[tag] = attrs[tag]; any = true; }
        });
        if (any) out.push({ kind: "gains", attrs: gains });
    }

    return {
        channelTag: channelTag,

        // Opens the pipe to the engine (deckhost starts it).
        connect: function () { return host.connect("engine:"); },

        // Stored as the link's initial message, so a link that is opened again configures the
        // engine again before anything else.
        sendConf: function (chnConfig, phoneConfig) {
            if (!host.sendInitCmsg(confMessage(chnConfig, phoneConfig)))
                log.error("engine: CONF could not be encoded");
        },

        // Everything the surface shows of the given channels and of the monitor, asked anew.
        requestState: function (channels) {
            channels.forEach(function (ch) {
                send(nest(channelTag(ch), { id: "READ", bONSW: 0, bPREV: 0, bSDSP: 0,
                                            bSRCT: 0, bSRCN: 0 }));
            });
            send({ id: "READ", wCRMG: 0, wCRHG: 0 });
            send({ id: "WRIN", dCMND: 5 });
        },

        switchChannel: function (ch, on) {
            send(nest(channelTag(ch), { id: "WRIN", bONSW: on ? 1 : 0 }));
        },
        previewChannel: function (ch, on) {
            send(nest(channelTag(ch), { id: "WRIN", bPREV: on ? 1 : 0 }));
        },
        // tag CRMG or CRHG, gain in tenths of a dB.
        setMonitorGain: function (tag, tenths) {
            var msg = { id: "WRIN" };
            msg["w" + tag] = tenths;
            send(msg);
        },

        // A fader level in dB for channel ch, through the host's fader path like a module fader.
        sendFaderLevel: function (ch, db) {
            if (!host.sendFaderLevel(ch, db)) log.warning("engine: no fader " + ch);
        },

        // The records of one received message; an empty list for what the surface does not show.
        decode: function (msg) {
            var out = [];
            if (!msg) return out;
            if (msg.id == "NEST") decodeNest(msg, out);
            else if (msg.id == "INDI") decodeIndi(msg, out);
            return out;
        },

        // Exposed for the decoding of names in other messages.
        nameText: nameText
    };
})();

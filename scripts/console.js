// console.js: the console's state as the engine reports it, the one source every lamp, display
// and on-screen widget is drawn from.
//
// Console.apply takes one record of Engine.decode and writes it into the state; it answers what
// has to be shown again ({channel: n} / {monitor: true} / {status: true}), and the caller runs the
// show step of those objects. Operator actions never write here: a key press sends a request, and
// only the engine's answer or indication changes the state, so a refused or lost request leaves
// the surface showing what is really in force.
//
// Also kept here: which channels are configured (from the modules' channel configuration), which
// is what the strips are made for.

var Console = (function () {
    var channels = {};     // channel number -> its state in force
    var configured = [];   // channel numbers with a fader, ascending

    function channel(ch) {
        if (!channels[ch])
            channels[ch] = { on: false, pfl: false, sdsp: 0, srct: 0, name: "" };
        return channels[ch];
    }

    var monitor = { crmg: null, crhg: null, display: "", pflDisplay: "" };
    var status = { engine: -1, link: false, show: "", changed: 0, loading: -1 };

    function applyChannel(ch, attrs) {
        var c = channel(ch);
        if ("ONSW" in attrs) c.on = attrs.ONSW != 0;
        if ("PREV" in attrs) c.pfl = attrs.PREV != 0;
        if ("SDSP" in attrs) c.sdsp = attrs.SDSP;
        if ("SRCT" in attrs) c.srct = attrs.SRCT;
        if ("SRCN" in attrs) c.name = attrs.SRCN;
    }

    return {
        channel: channel,
        configured: function () { return configured; },
        monitor: monitor,
        status: status,

        // The modules' channel configuration: character i has code 1 when channel i + 1 is set up.
        setConfiguration: function (chnConfig) {
            configured = [];
            for (var i = 0; i < chnConfig.length && i < 64; ++i)
                if (chnConfig.charCodeAt(i) == 1) configured.push(i + 1);
        },

        apply: function (record) {
            switch (record.kind) {
            case "channel":
                applyChannel(record.ch, record.attrs);
                return { channel: record.ch };
            case "monitor":
                if (record.object == "CRMO" && "DISP" in record.attrs)
                    monitor.display = record.attrs.DISP;
                if (record.object == "PREV" && "DISP" in record.attrs)
                    monitor.pflDisplay = record.attrs.DISP;
                return { monitor: true };
            case "gains":
                if ("CRMG" in record.attrs) monitor.crmg = record.attrs.CRMG;
                if ("CRHG" in record.attrs) monitor.crhg = record.attrs.CRHG;
                return { monitor: true };
            case "engine":
                status.engine = record.state;
                return { status: true, engineState: record.state };
            case "show":
                status.show = record.name;
                status.loading = -1;
                return { status: true };
            case "showProgress":
                status.loading = record.value;
                return { status: true };
            case "showChange":
                status.changed = record.value;
                if (record.value != 2) status.loading = -1;
                return { status: true };
            case "configured":
                return { configured: true };
            }
            return {};
        }
    };
})();

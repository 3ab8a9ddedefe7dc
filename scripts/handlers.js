// handlers.js: the event functions deckhost calls by name, and the start of the console.
//
// initGUI opens the link to the engine, configures it (CONF from the modules' channel and phone
// configuration) and builds the screen; the engine's echo of CONF asks for the state of every
// configured channel and of the monitor. From then on:
//   - module keys (onChnKeyDown) and on-screen keys (strips.js, monitor.js) send requests;
//   - module faders reach the engine through deckhost's own fader path, on-screen faders through
//     host.sendFaderLevel;
//   - onRecvMsg decodes what the engine says (Engine.decode), writes it into the state in force
//     (Console.apply) and runs the show step of each object it touched, so module lamps, module
//     displays and the screen all show the engine's state.
// No handler here waits, so all are plain functions.

function showChanged(what) {
    if (what.channel) Strips.show(what.channel);
    if (what.monitor) Monitor.show();
    if (what.status) Status.show();
}

function buildScreen() {
    var S = Config.screen;
    if (!gui.init(S.w, S.h)) {
        log.error("console: the screen of " + S.w + " x " + S.h + " could not be made");
        return;
    }
    gui.setTitle(S.title);
    gui.setBgColor(Config.color.background);
    gui.setBgImage(S.background);
    Strips.build();
    Monitor.build();
    Status.build();
}

function consoleTick() {
    Strips.tick();
    Monitor.tick();
    host.setTimeout(Config.tickMs, consoleTick);
}

function initGUI() {
    var chnConfig = mod.getChnConfig();
    Console.setConfiguration(chnConfig);
    // The configuration is the link's first message, and again after every reconnection.
    Engine.sendConf(chnConfig, mod.getPhoneConfig());
    Console.status.link = Engine.connect();
    if (!Console.status.link) log.error("console: no link to the engine");
    Console.configured().forEach(function (ch) { Strips.show(ch); });
    // The modules work without a screen: a screen that fails is logged and left out.
    try {
        buildScreen();
    } catch (e) {
        log.error("console: the screen could not be built: " + e);
    }
    consoleTick();
    log.info("console: surface ready, " + Console.configured().length + " channels");
}

// Module or phone settings were saved: the channel assignment may have changed.
function onConfigChange() {
    var chnConfig = mod.getChnConfig();
    Console.setConfiguration(chnConfig);
    Engine.sendConf(chnConfig, mod.getPhoneConfig());
    Strips.layout();
    Status.show();
}

function onRecvMsg(msg) {
    var records = Engine.decode(msg);
    for (var i = 0; i < records.length; ++i) {
        var before = Console.status.engine;
        var what = Console.apply(records[i]);
        if ("engineState" in what && what.engineState != before)
            log.info("console: engine state " + what.engineState);
        showChanged(what);
        // What the engine holds is asked anew once it has the configuration, and whenever the
        // mixing engine becomes ready again (its state may have been restored meanwhile).
        if (what.configured || (what.engineState == 9 && before != 9))
            Engine.requestState(Console.configured());
    }
}

function onChnKeyDown(ch, key) {
    var K = Config.moduleKey;
    if ((key == K.on || key == K.off || key == K.pfl) && !Status.engineTakesKeys()) return;
    if (key == K.on) Engine.switchChannel(ch, true);
    else if (key == K.off) Engine.switchChannel(ch, false);
    else if (key == K.pfl) Strips.pressPfl(ch);
}

// Releases, and a fader reaching or leaving its off end, need nothing: the engine gets the levels
// from deckhost's fader path, and the keys act on the press.
function onChnKeyUp(ch, key) {}
function onChnFaderUp(ch) {}
function onChnFaderDown(ch) {}

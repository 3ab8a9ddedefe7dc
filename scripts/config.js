// config.js: the fixed choices of the default console surface, kept in one place so the other
// files never carry a bare number: the screen size and layout, colours, fonts, artwork names, the
// key numbers of a fader-module strip and the lamp states, and the step of the monitor gains.
//
// Nothing here changes at run time and nothing here talks to the engine or the modules. Colours
// are pixel values 0xAARRGGBB as plain numbers (the same numbers gui.rgb gives), so this file can
// load before the screen exists. Artwork named here is drawn at build time (tools/mkart; see
// tools/mkart/IMAGES.md for the sizes and cells, CONSOLE.md for what the surface shows).

var Config = (function () {
    function rgb(r, g, b) { return 0xFF000000 + r * 65536 + g * 256 + b; }

    return {
        screen: { w: 1280, h: 800, title: "Quenda console", background: "images/bg_screen.png" },

        // Channel strips: twelve per page on the left, the monitor section (with the page keys)
        // on the right, the status line along the bottom.
        strip: { x: 0, y: 0, w: 80, h: 776, perPage: 12 },
        monitor: { x: 960, y: 0, w: 320, h: 776 },
        status: { x: 0, y: 776, w: 1280, h: 24 },

        // Positions inside a strip (relative to its frame); the fader and the meter lie inside
        // the track, as its artwork is drawn for them.
        stripParts: {
            name:    { x: 4,  y: 4,   w: 72, h: 24 },
            source:  { x: 2,  y: 32,  w: 76, h: 20 },
            state:   { x: 2,  y: 54,  w: 76, h: 16 },
            pfl:     { x: 8,  y: 76,  w: 64, h: 28 },
            track:   { x: 0,  y: 120, w: 80, h: 300 },
            fader:   { x: 14, y: 0,   w: 44, h: 300 },
            meter:   { x: 66, y: 10,  w: 8,  h: 280 },
            level:   { x: 2,  y: 426, w: 76, h: 18 },
            on:      { x: 8,  y: 660, w: 64, h: 28 },
            off:     { x: 8,  y: 700, w: 64, h: 28 }
        },

        color: {
            background: rgb(24, 26, 30),
            panelText:  rgb(220, 222, 226),
            dimText:    rgb(140, 144, 150),
            onLit:      rgb(40, 200, 70),
            offLit:     rgb(200, 50, 40),
            pflLit:     rgb(240, 190, 30),
            warning:    rgb(240, 160, 40),
            good:       rgb(90, 200, 110)
        },

        font: { small: "sans10", normal: "sans12", big: "sansbold14", huge: "sansbold18" },

        // Artwork under the working folder; a missing picture draws nothing.
        image: {
            keyOn: "images/key_on.png",
            keyOff: "images/key_off.png",
            keyPfl: "images/key_pfl.png",
            keySel: "images/key_sel.png",
            keyLeft: "images/key_left.png",
            keyRight: "images/key_right.png",
            faderKnob: "images/fader_knob.png",
            faderTrack: "images/fader_track.png",
            meter: "images/meter_bar.png",
            clockFace: "images/clock_face.png",
            strip: "images/strip_bg.png",
            panel: "images/panel_bg.png",
            status: "images/status_bg.png"
        },

        // Keys of a fader-module strip as onChnKeyDown reports them, and the lamps of the same
        // numbers (CONSOLE.md).
        moduleKey: { on: 0, off: 1, pfl: 2 },
        lamp: { lit: 0xFF, dark: 0 },

        // Monitor gains in tenths of a dB: the step of one press and the range the engine takes.
        // Below the range lies off (-32768), which the engine also takes for the control-room and
        // headphone gains: one step down from min asks for it, one step up from it asks for min.
        gain: { step: 10, min: -600, max: 100, off: -32768 },

        // What a level readout shows for a fader or a gain that is off. The fonts hold Latin-1
        // only, so the infinity sign would draw nothing; "OFF" is left to the OFF key.
        offLevelText: "-inf dB",

        // The setting that names the engine's address (docs/SETTINGS.md), quoted on the status
        // line when a key press finds the engine not answering.
        engineAddrSetting: "general/engine_addr",

        // The meter of channel n is meter index meterBase + n - 1.
        meterBase: 0,

        // How often the on-screen faders look at the module faders and the clock is redrawn (ms).
        tickMs: 200
    };
})();

/* The page script of deckhost's web pages, loaded by every framed page's head (/script/fn.js).
 *
 * It holds the helpers the page texts call by name, and nothing that runs on its own apart from
 * the viewport set-up below. Every function must work on any page, including one that lacks the
 * form it looks for: it then does nothing.
 */

/* A phone lays out a page without a viewport declaration as a desktop-wide canvas and shrinks
 * it, so the style sheet's narrow-screen rules would never apply. The page head does not carry
 * one, so it is added here while the head is still being read; a page that brings its own keeps
 * it. */
(function () {
    if (!document.querySelector || document.querySelector("meta[name='viewport']")) return;
    var meta = document.createElement("meta");
    meta.name = "viewport";
    meta.content = "width=device-width, initial-scale=1";
    (document.head || document.getElementsByTagName("head")[0]).appendChild(meta);
})();

/* The check_all box of the log history list: sets every enabled check box of the form
 * 'logfiles' to the state of check_all. Disabled boxes (the log file being written) stay off. */
function mark_all() {
    var f = document.forms["logfiles"];
    if (!f || !f.elements["check_all"]) return;
    var on = f.elements["check_all"].checked;
    for (var i = 0; i < f.elements.length; i++) {
        var e = f.elements[i];
        if (e.type == "checkbox" && !e.disabled && e.name != "check_all") e.checked = on;
    }
}

// The terminal's CommonJS modules (Debian's node-xterm, served as they are installed),
// each wrapped by the server as a function and required here by its path.
(function () {
    "use strict";
    var defs = {}, cache = {};
    function resolve(from, rel) {
        var parts = from.split("/");
        parts.pop();
        rel.replace(/\.js$/, "").split("/").forEach(function (p) {
            if (p === "..") parts.pop();
            else if (p !== "." && p !== "") parts.push(p);
        });
        return parts.join("/");
    }
    function load(id) {
        if (cache[id]) return cache[id].exports;
        var f = defs[id];
        if (!f) throw new Error("xterm: no module " + id);
        var m = { exports: {} };
        cache[id] = m;
        f.call(m.exports, m.exports, function (rel) { return load(resolve(id, rel)); }, m);
        return m.exports;
    }
    window.bellringModule = function (id, f) { defs[id] = f; };
    window.bellringModulesDone = function () { window.Terminal = load("xterm"); };
})();

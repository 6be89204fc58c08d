(function () {
  "use strict";

  var PHASES = ["db-starting", "migrating", "worker", "web"];
  var DETAIL_LABELS = { restarting: "Restarting after a failure…" };

  function el(id) {
    return document.getElementById(id);
  }

  function render(status) {
    if (status === null || status === undefined) return;
    var position = PHASES.indexOf(status.phase);
    var complete = status.state === "running" || status.state === "attached";
    var items = el("phases").querySelectorAll("li");
    for (var i = 0; i < items.length; i++) {
      var step = PHASES.indexOf(items[i].getAttribute("data-phase"));
      if (complete || (position >= 0 && step < position)) items[i].className = "done";
      else if (position >= 0 && step === position) items[i].className = "active";
      else items[i].className = "";
    }

    var failed = status.state === "crashed" || status.state === "refused";
    el("error").className = failed ? "show" : "";
    var message = typeof status.message === "string" ? status.message : "";
    el("message").textContent = message;
    el("log").textContent = Array.isArray(status.log_tail) ? status.log_tail.join("\n") : "";

    var detail = "";
    if (status.state === "attached") {
      detail = "Opening the running Brindlemoorix…";
    } else if (!failed && message !== "") {
      detail = ((DETAIL_LABELS[status.phase] || "") + " " + message).trim();
    } else if (status.state === "stopped") {
      detail = "Preparing…";
    }
    el("detail").textContent = detail;
  }

  function wire() {
    var bridge = window.__DESKTOP__;
    if (!bridge || !bridge.core || typeof bridge.core.invoke !== "function") {
      el("detail").textContent = "Waiting for the app shell…";
      setTimeout(wire, 200);
      return;
    }

    // A poll's answer that was asked for before the latest event is older than what that event
    // showed; drawing it would step the page back until the next poll.
    var events = 0;
    try {
      Promise.resolve(bridge.event.listen("shell://status", function (event) {
        events++;
        render(event.payload);
      })).catch(function () {});
    } catch (e) {
      // Without the event the poll below still shows every change within a second.
    }

    function poll() {
      try {
        var asked = events;
        Promise.resolve(bridge.core.invoke("shell_status")).then(function (status) {
          if (asked === events) render(status);
        }, function () {});
      } catch (e) {
        // The next poll tries again.
      }
    }
    poll();
    setInterval(poll, 1000);

    el("retry").addEventListener("click", function () {
      Promise.resolve(bridge.core.invoke("retry_boot")).catch(function () {});
    });
    el("logs").addEventListener("click", function () {
      Promise.resolve(bridge.core.invoke("open_logs")).catch(function () {});
    });
  }

  wire();
})();

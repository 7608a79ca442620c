// The default page: asks the native side for its application information
// through the bridge, shows the answer, and lists the events it receives.
(function () {
  "use strict";
  const bridge = window.__QUORIN__;
  const page = { answer: null, error: null, events: [], listening: 0 };
  window.quorinPage = page;

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  function record(event) {
    page.events.push({ event: event.event, payload: event.payload });
    const li = document.createElement("li");
    li.textContent = event.event + ": " + JSON.stringify(event.payload);
    document.getElementById("events").appendChild(li);
  }

  function start() {
    if (!bridge) {
      page.error = "no bridge";
      show("answer", "The native bridge is not available.");
      return;
    }
    bridge.invoke("shell_app_info", {}).then(
      function (info) {
        page.answer = info;
        show("answer", JSON.stringify(info));
      },
      function (error) {
        page.error = error;
        show("answer", "error: " + JSON.stringify(error));
      });
    ["desktop:menu", "desktop:update-ready"].forEach(function (name) {
      bridge.listen(name, record).then(function () {
        page.listening += 1;
      });
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();

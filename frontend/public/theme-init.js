// Runs before the entry module so the first frame already has the chosen appearance.
(function () {
  try {
    var mode = localStorage.getItem("zephlin-theme");
    if (mode !== "dark" && mode !== "light") mode = "system";
    var dark = mode === "dark" || (mode === "system" && matchMedia("(prefers-color-scheme: dark)").matches);
    document.documentElement.classList.toggle("dark", dark);
  } catch (e) {}
})();

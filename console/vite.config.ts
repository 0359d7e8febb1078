import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

// The built console goes into web/, the folder the server serves at /console/:
// web/index.html and web/assets/. The patient pages beside it are hand-written
// and must survive a build, so the folder is never emptied.
const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root,
  base: "/console/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: fileURLToPath(new URL("../web", import.meta.url)),
    emptyOutDir: false,
    assetsDir: "assets",
    target: "es2020",
    sourcemap: false,
  },
  logLevel: "warn",
});

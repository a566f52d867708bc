/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The built files are compiled into the shell, which serves them itself: fixed names
// (no content hashes) and relative paths keep the embedding step simple.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: process.env.VELMORA_CONSOLE_OUT || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/console.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "contract/**/*.test.mjs"],
    environment: "node",
  },
});

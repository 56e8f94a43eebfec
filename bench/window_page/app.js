// The page's first script: tells the program at once that it runs.
window.__OSTRAVANE__.core.invoke('bench_ready', {});

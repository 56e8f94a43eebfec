// The toolkit's floor: one full-window canvas, wholly redrawn every frame (a dark fill and a ring of
// glowing dots turning), nothing else on the page.
const canvas = document.getElementById('c');
const ctx = canvas.getContext('2d');
function size() {
  const r = devicePixelRatio || 1;
  canvas.width = Math.round(innerWidth * r);
  canvas.height = Math.round(innerHeight * r);
  ctx.setTransform(r, 0, 0, r, 0, 0);
}
size();
addEventListener('resize', size);
function frame(now) {
  const t = now / 1000;
  ctx.fillStyle = '#05060a';
  ctx.fillRect(0, 0, innerWidth, innerHeight);
  for (let i = 0; i < 12; i++) {
    const a = t * 0.4 + (i / 12) * Math.PI * 2;
    ctx.fillStyle = `hsl(${i * 30}, 70%, 65%)`;
    ctx.beginPath();
    ctx.arc(innerWidth / 2 + Math.cos(a) * 220, innerHeight / 2 + Math.sin(a) * 140, 6, 0, Math.PI * 2);
    ctx.fill();
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

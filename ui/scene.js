// The stage behind the interface. This build keeps a still stage: it holds the lane and core
// records the controller hands it and draws nothing, so the page's own layers carry the look.

export const LANE_COLORS = Object.freeze({
  anchor: '#E9C46A',
  swift: '#6FA8DC',
  verifier: '#D4576B',
  reasoner: '#B57EDC',
  generalist: '#5FBFA8',
  workhorse: '#F2A65A',
  coder: '#9BC995',
  fast: '#4CC3D9',
  deep: '#8B6CC1',
  local: '#3D9B8F',
  flash: '#E07A5F',
  vision: '#D98E73',
});

export function createScene({ sky, field, onFrame, colLeft = 524 } = {}) {
  void sky; void field; void onFrame; void colLeft;
  let lanes = [];
  let layout = 'ignite';
  const core = { progress: 0, shown: 0, ready: false, flash: 0, mint: 0 };

  return {
    setLanes(list) {
      const old = new Map(lanes.map((l) => [l.id, l]));
      lanes = list.map((l) => Object.assign(old.get(l.id) ?? { phase: 'idle', progress: 0, rate: 0 },
        { id: l.id, color: l.color || LANE_COLORS.anchor, active: !!l.active }));
    },
    update(id, patch) {
      const lane = lanes.find((l) => l.id === id);
      if (lane) Object.assign(lane, patch);
    },
    setLayout(name) { layout = name; },
    setCore(patch) { Object.assign(core, patch); },
    burst() {},
    ignite() {},
    resize() {},
  };
}

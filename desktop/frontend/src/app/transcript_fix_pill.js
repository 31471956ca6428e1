// Main page: the "Fix spelling" pill. Selecting a few words inside one stored line of a transcript
// paragraph offers to fix them; the pill opens the word-fix form with the words filled in, tied to
// that line. A selection across lines or paragraphs, or a long one, offers nothing.

const FIX_PILL_SETTLE_MS = 120;
const FIX_PILL_MAX_CHARS = 60;

let fixPillTimer = null;
let fixPill = null;

// What a selection can fix: the paragraph index, the stored line and the folded words; null when
// the selection does not lie within one stored line of this meeting's transcript.
function selectionFixTarget(selection) {
  if (!selection || selection.isCollapsed || !selection.rangeCount) return null;
  const model = detailTranscript;
  if (!model || model.meetingId !== detailMeetingId || !(model.word_fix && model.word_fix.can_edit)) return null;
  const lineOf = (node) => {
    const element = node && (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement);
    return element ? element.closest('#detail-pane-transcript .stored-line') : null;
  };
  const line = lineOf(selection.anchorNode);
  if (!line || line !== lineOf(selection.focusNode)) return null;
  const words = selection.toString().replace(/\s+/g, ' ').trim();
  if (!words || words.length > FIX_PILL_MAX_CHARS) return null;
  const row = line.closest('.transcript-line');
  return { index: Number(row.dataset.index), line: Number(line.dataset.line), words };
}

function hideFixPill() {
  if (fixPill) fixPill.remove();
  fixPill = null;
}

function showFixPill(target, rect) {
  hideFixPill();
  fixPill = el('button', { type: 'button', class: 'fix-pill', text: 'Fix spelling' });
  fixPill.style.top = Math.max(0, rect.top - 36) + 'px';
  fixPill.style.left = Math.max(0, rect.left) + 'px';
  // Pressing must not clear the selection before the click lands.
  fixPill.addEventListener('mousedown', (event) => event.preventDefault());
  fixPill.addEventListener('click', () => {
    hideFixPill();
    openFixForm(target.index, { heard: target.words, within: target.line });
  });
  document.body.append(fixPill);
}

function settleFixSelection() {
  fixPillTimer = null;
  const selection = document.getSelection();
  const target = selectionFixTarget(selection);
  if (!target) {
    hideFixPill();
    return;
  }
  showFixPill(target, selection.getRangeAt(0).getBoundingClientRect());
}

document.addEventListener('selectionchange', () => {
  clearTimeout(fixPillTimer);
  fixPillTimer = setTimeout(settleFixSelection, FIX_PILL_SETTLE_MS);
});
document.addEventListener('scroll', hideFixPill, true);
onMemberReset(hideFixPill);

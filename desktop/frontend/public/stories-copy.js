// Stories copy: the texts of the Stories surfaces, filled in with that feature.
'use strict';
const KIVO_STORIES_COPY = {};
function storiesMergeCopy(extra) {
  if (extra && typeof extra === 'object') Object.assign(KIVO_STORIES_COPY, extra);
  return KIVO_STORIES_COPY;
}

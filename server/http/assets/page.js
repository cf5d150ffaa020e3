// The page's behaviour on top of the server's HTML, which works without it: sorting and
// filtering the listing, local times, uploads with progress, and a login that waits
// visibly. Every name from the server reaches the page as text (textContent), never as
// markup.
'use strict';

(function () {
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

  // As the server writes sizes: bytes below 1 KiB, else one decimal below 10 units.
  function humanSize(bytes) {
    if (bytes < 1024) return bytes + ' B';
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (value < 9.95 ? value.toFixed(1) : String(Math.round(value))) + ' ' + units[unit];
  }

  function exactSize(bytes) {
    return bytes === 1 ? '1 byte' : bytes + ' bytes';
  }

  const localTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

  // A row's time in the browser's own zone and manner; the UTC time stays in datetime.
  function showTime(time, seconds) {
    time.textContent = localTime.format(seconds * 1000);
  }

  function byId(id) {
    return document.getElementById(id);
  }

  // ---- The listing ------------------------------------------------------------------

  const listing = {
    table: null,
    body: null,
    entries: [],  // {row, name, lower, size, mtime, rank}
    ranked: false,  // whether each entry's rank is its place by name
    sortKey: null,  // as the server sent it: by name
    sortDescending: false,
    filter: '',
    refreshing: null,
    refreshAgain: false,
  };
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  function entryOfRow(row) {
    const nameCell = row.cells[0];
    const name = nameCell.firstElementChild ? nameCell.firstElementChild.textContent : nameCell.textContent;
    return {
      row: row,
      name: name,
      lower: name.toLowerCase(),
      size: Number(row.dataset.size),
      mtime: Number(row.dataset.mtime),
    };
  }

  // A row as the server writes it, from one entry of the JSON listing.
  function rowOfEntry(entry) {
    const row = document.createElement('tr');
    row.dataset.size = String(entry.size);
    row.dataset.mtime = String(entry.mtime);
    const name = document.createElement('td');
    name.className = 'name';
    if (entry.type === 'file') {
      const link = document.createElement('a');
      link.href = '/' + encodeURIComponent(entry.name);
      link.textContent = entry.name;
      name.append(link);
    } else if (entry.type === 'dir') {
      const plain = document.createElement('span');
      plain.textContent = entry.name + '/';
      name.append(plain);
    } else {
      const plain = document.createElement('span');
      plain.textContent = entry.name;
      const kind = document.createElement('span');
      kind.className = 'kind';
      kind.textContent = entry.type === 'link' ? ' (link)' : ' (other)';
      name.append(plain, kind);
    }
    const size = document.createElement('td');
    size.className = 'num';
    size.textContent = humanSize(entry.size);
    size.title = exactSize(entry.size);
    const time = document.createElement('td');
    time.className = 'time';
    const stamp = document.createElement('time');
    stamp.dateTime = new Date(entry.mtime * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    showTime(stamp, entry.mtime);
    time.append(stamp);
    row.append(name, size, time);
    return row;
  }

  // Names are compared by the collator once, into a rank each: a sort by size or time,
  // whose ties go by name, then compares numbers only.
  function rankNames() {
    if (listing.ranked) return;
    const byName = listing.entries.slice().sort(function (a, b) {
      return collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    });
    byName.forEach(function (entry, rank) {
      entry.rank = rank;
    });
    listing.ranked = true;
  }

  function compareEntries(a, b) {
    let order = 0;
    if (listing.sortKey === 'size') order = a.size - b.size;
    else if (listing.sortKey === 'mtime') order = a.mtime - b.mtime;
    if (order === 0) order = a.rank - b.rank;
    return listing.sortDescending ? -order : order;
  }

  function showSorted() {
    if (listing.sortKey === null) return;
    rankNames();
    listing.entries.sort(compareEntries);
    // Emptied at once first: rows moved one by one inside the table would each restyle
    // the rows after them (the stripes count positions).
    listing.body.replaceChildren();
    const rows = document.createDocumentFragment();
    for (const entry of listing.entries) rows.append(entry.row);
    listing.body.append(rows);
    for (const header of listing.table.tHead.rows[0].cells) {
      if (header.dataset.key === listing.sortKey) {
        header.setAttribute('aria-sort', listing.sortDescending ? 'descending' : 'ascending');
      } else {
        header.removeAttribute('aria-sort');
      }
    }
  }

  function showFiltered() {
    const wanted = listing.filter;
    let shown = 0;
    for (const entry of listing.entries) {
      const visible = wanted === '' || entry.lower.includes(wanted);
      if (entry.row.hidden === visible) entry.row.hidden = !visible;
      if (visible) shown += 1;
    }
    const total = listing.entries.length;
    byId('count').textContent = wanted === '' ? total + (total === 1 ? ' entry' : ' entries')
                                              : shown + ' of ' + total + ' shown';
    byId('empty').hidden = total !== 0;
  }

  function sortBy(key) {
    if (listing.sortKey === key) {
      listing.sortDescending = !listing.sortDescending;
    } else {
      listing.sortKey = key;
      listing.sortDescending = key !== 'name';  // newest and largest first
    }
    showSorted();
  }

  function fillListing(entries) {
    const rows = document.createDocumentFragment();
    listing.entries = entries.map(function (entry) {
      const row = rowOfEntry(entry);
      rows.append(row);
      return entryOfRow(row);
    });
    listing.body.replaceChildren(rows);
    listing.ranked = false;
    showSorted();
    showFiltered();
  }

  // Fetches the listing again; a request asked for while one runs is made once after it.
  function refreshListing() {
    if (listing.refreshing) {
      listing.refreshAgain = true;
      return listing.refreshing;
    }
    listing.refreshing = fetch('/', { headers: { Accept: 'application/json' }, cache: 'no-store' })
      .then(function (response) {
        if (response.status === 401) {
          location.reload();
          return null;
        }
        if (!response.ok) throw new Error('listing: ' + response.status);
        return response.json();
      })
      .then(function (entries) {
        if (entries) fillListing(entries);
      })
      .catch(function () {
        announce('The listing could not be refreshed; reload the page to see it.');
      })
      .finally(function () {
        listing.refreshing = null;
        if (listing.refreshAgain) {
          listing.refreshAgain = false;
          refreshListing();
        }
      });
    return listing.refreshing;
  }

  function enhanceListing() {
    listing.table = byId('listing');
    if (!listing.table) return false;
    listing.body = listing.table.tBodies[0];
    for (const header of listing.table.tHead.rows[0].cells) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = header.textContent;
      button.addEventListener('click', function () {
        sortBy(header.dataset.key);
      });
      header.replaceChildren(button);
    }
    listing.entries = Array.from(listing.body.rows, entryOfRow);
    for (const entry of listing.entries) showTime(entry.row.cells[2].firstElementChild, entry.mtime);
    const filter = byId('filter');
    filter.addEventListener('input', function () {
      listing.filter = filter.value.trim().toLowerCase();
      showFiltered();
    });
    byId('tools').hidden = false;
    showFiltered();
    return true;
  }

  // ---- Uploads ------------------------------------------------------------------------

  const reasons = {
    401: 'not logged in',
    403: 'not allowed',
    409: 'name refused',
    413: 'too large',
    507: 'no space left',
  };
  const waiting = [];
  let running = 0;
  const atOnce = 3;

  function announce(text) {
    const live = byId('announce');
    if (live) live.textContent = text;
  }

  function formatRate(bytesPerSecond) {
    return humanSize(Math.round(bytesPerSecond)) + '/s';
  }

  function nameExists(name) {
    return listing.entries.some(function (entry) {
      return entry.name === name;
    });
  }

  function uploadItem(file) {
    const item = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'file';
    name.textContent = file.name;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'quiet';
    cancel.textContent = 'Cancel';
    cancel.setAttribute('aria-label', 'Cancel the upload of ' + file.name);
    const bar = document.createElement('progress');
    bar.max = file.size || 1;
    bar.value = 0;
    bar.setAttribute('aria-label', 'Upload of ' + file.name);
    const state = document.createElement('span');
    state.className = 'state';
    state.textContent = 'Waiting';
    item.append(name, cancel, bar, state);
    item.dataset.state = 'waiting';
    return { file: file, item: item, bar: bar, state: state, cancel: cancel, request: null, started: false };
  }

  function finish(upload, outcome, text) {
    upload.item.dataset.state = outcome;
    upload.item.classList.add(outcome);
    upload.state.textContent = text;
    if (upload.cancel.contains(document.activeElement)) byId('picker').focus();
    upload.cancel.remove();
    announce(upload.file.name + ': ' + text);
    if (upload.started) {
      running -= 1;
      startWaiting();
    }
  }

  function send(upload, replacing) {
    const file = upload.file;
    const request = new XMLHttpRequest();
    upload.request = request;
    request.open('PUT', '/' + encodeURIComponent(file.name));
    if (!replacing) request.setRequestHeader('If-None-Match', '*');
    const started = performance.now();
    upload.item.dataset.state = 'sending';
    upload.state.textContent = '0 B of ' + humanSize(file.size);
    request.upload.addEventListener('progress', function (event) {
      const seconds = (performance.now() - started) / 1000;
      upload.bar.value = event.loaded;
      upload.state.textContent = humanSize(event.loaded) + ' of ' + humanSize(file.size) +
          (seconds > 0 ? ' \u00b7 ' + formatRate(event.loaded / seconds) : '');
    });
    request.addEventListener('load', function () {
      if (request.status === 201 || request.status === 204) {
        upload.bar.value = upload.bar.max;
        const seconds = (performance.now() - started) / 1000;
        // A rate says something only of a transfer that took a while.
        finish(upload, 'stored', (request.status === 201 ? 'Stored' : 'Replaced') + ', ' +
            humanSize(file.size) + (seconds >= 1 ? ' at ' + formatRate(file.size / seconds) : ''));
        refreshListing();
      } else if (request.status === 412 && !replacing) {
        askToReplace(upload);
      } else {
        const line = request.responseText.split('\n')[0].trim();
        finish(upload, 'refused', 'Refused: ' + (line || reasons[request.status] || 'status ' + request.status));
      }
    });
    request.addEventListener('error', function () {
      finish(upload, 'failed', 'Failed: the connection to the server was lost');
    });
    request.addEventListener('abort', function () {
      finish(upload, 'cancelled', 'Cancelled');
    });
    request.send(file);
  }

  function askToReplace(upload) {
    upload.item.dataset.state = 'asking';
    if (window.confirm('"' + upload.file.name + '" is already here. Replace it?')) {
      send(upload, true);
    } else {
      finish(upload, 'cancelled', 'Kept the file already here');
    }
  }

  function begin(upload) {
    running += 1;
    upload.started = true;
    if (nameExists(upload.file.name)) {
      askToReplace(upload);
    } else {
      send(upload, false);
    }
  }

  function startWaiting() {
    while (running < atOnce && waiting.length > 0) begin(waiting.shift());
  }

  function uploadFiles(files) {
    if (files.length === 0) return;
    byId('upload').hidden = false;
    const list = byId('uploads');
    for (const file of files) {
      const upload = uploadItem(file);
      upload.cancel.addEventListener('click', function () {
        if (upload.request) {
          upload.request.abort();
        } else if (waiting.includes(upload)) {
          waiting.splice(waiting.indexOf(upload), 1);
          finish(upload, 'cancelled', 'Cancelled');
        }
      });
      list.prepend(upload.item);
      waiting.push(upload);
    }
    announce(files.length === 1 ? 'Uploading ' + files[0].name : 'Uploading ' + files.length + ' files');
    startWaiting();
  }

  function carriesFiles(event) {
    return event.dataTransfer && Array.prototype.includes.call(event.dataTransfer.types, 'Files');
  }

  function enhanceUploads() {
    const section = byId('upload');
    if (!section) return;
    const picker = byId('picker');
    if (picker) {
      section.hidden = false;
      picker.addEventListener('change', function () {
        uploadFiles(Array.from(picker.files));
        picker.value = '';
      });
    }
    // A file dropped anywhere is uploaded rather than opened in place of the page. The
    // server decides who may upload: a user who may not is told why.
    let depth = 0;
    window.addEventListener('dragenter', function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      depth += 1;
      document.body.classList.add('dragging');
    });
    window.addEventListener('dragleave', function (event) {
      if (!carriesFiles(event)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) document.body.classList.remove('dragging');
    });
    window.addEventListener('dragover', function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    window.addEventListener('drop', function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      depth = 0;
      document.body.classList.remove('dragging');
      uploadFiles(Array.from(event.dataTransfer.files));
    });
  }

  // ---- Logging in ---------------------------------------------------------------------

  // The server waits before it refuses a login; the button says it is checking meanwhile.
  function enhanceLogin() {
    const form = byId('login');
    if (!form || typeof fetch !== 'function') return false;
    const button = byId('login-button');
    const reason = byId('reason');
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      button.disabled = true;
      button.setAttribute('aria-busy', 'true');
      button.textContent = 'Checking\u2026';
      reason.hidden = true;
      // Not following the redirect: the listing is fetched once, by the page itself.
      fetch(form.action, { method: 'POST', body: new URLSearchParams(new FormData(form)), redirect: 'manual' })
        .then(function (response) {
          if (response.status === 401) {
            return response.text().then(function () {
              return response.headers.get('X-Fsrv-Reason') || 'The login was refused.';
            });
          }
          location.assign('/');
          return null;
        }, function () {
          return 'The server could not be reached; try again.';
        })
        .then(function (refusal) {
          if (refusal === null) return;
          reason.textContent = refusal;
          reason.hidden = false;
          button.disabled = false;
          button.removeAttribute('aria-busy');
          button.textContent = 'Log in';
          const password = byId('password');
          password.value = '';
          password.focus();
        });
    });
    return true;
  }

  function start() {
    performance.mark('fsrv-start');
    enhanceLogin();
    if (enhanceListing()) enhanceUploads();
    performance.mark('fsrv-ready');
    document.documentElement.dataset.ready = 'true';
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
